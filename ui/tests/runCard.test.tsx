import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { HistoryTab } from '../src/backup/HistoryTab';
import { formatSize, withShownSizes } from '../src/common/format';
import { runRecord } from './support/backupFixtures';

afterEach(cleanup);

describe('sizes on a history card', () => {
  it('are all written in the one size style', () => {
    // 153,753 bytes: the run note says "150.15 KB", the page's style is "150.1 KB".
    const run = runRecord({ id: 'r1', message: 'Copied 3 files (150.15 KB).', copied_files: 3, copied_bytes: 153_753 });
    render(<HistoryTab history={[run]} plans={[]} connections={[]} filter={null} onClearFilter={() => {}} />);
    const card = document.querySelector('[data-run="r1"]')!;
    expect(card.textContent).toContain('Copied 3 files (150.1 KB).');
    const sizes = card.textContent!.match(/\d+(\.\d+)? (B|KB|MB|GB|TB)\b/g);
    expect(new Set(sizes)).toEqual(new Set(['150.1 KB']));
    expect(screen.getByText(/3 copied \(150\.1 KB\)/)).toBeTruthy();
  });

  it.each([
    // Rounded from a byte count of the record: written from that count, not rounded twice.
    ['Copied 1 file (1.05 KB).', [1075], `Copied 1 file (${formatSize(1075)}).`],
    ['Copied 1 file (150.15 KB).', [153_753], 'Copied 1 file (150.1 KB).'],
    // Any other size: from the value in the text.
    ['The source size changed from 2.00 GB to 512.50 MB.', [], 'The source size changed from 2.0 GB to 512.5 MB.'],
    ['Copied 2 files (403 B).', [403], 'Copied 2 files (403 B).'],
    ['No size here, 3 files.', [], 'No size here, 3 files.'],
  ] as const)('%s', (text, exact, shown) => {
    expect(withShownSizes(text, exact)).toBe(shown);
  });
});
