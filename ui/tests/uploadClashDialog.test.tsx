import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { findClashes, ReplaceDialog, takenVersions, versionsOf, withoutClashes } from '../src/common/uploadClash';

afterEach(cleanup);

function ask(paths: string[], taken: string[]) {
  const onChoice = vi.fn();
  render(<ReplaceDialog clash={findClashes(paths, taken)!} onCancel={vi.fn()} onChoice={onChoice} />);
  return onChoice;
}

describe('the question before names that are taken are replaced', () => {
  it('names a single taken file once', () => {
    ask(['/home/me/notes.txt'], ['notes.txt']);
    expect(screen.getAllByText(/notes\.txt/)).toHaveLength(1);
  });

  it('lists the names when several are taken', () => {
    ask(['/home/me/a.txt', '/home/me/b.txt'], ['a.txt', 'b.txt']);
    expect(screen.getByText('2 names are already in this folder.')).toBeTruthy();
    expect(screen.getByText('a.txt')).toBeTruthy();
    expect(screen.getByText('b.txt')).toBeTruthy();
  });

  it.each([
    { button: 'Replace', choice: { paths: ['/home/me/a.txt', '/home/me/b.txt'], replacing: ['/home/me/a.txt'] } },
    { button: 'Skip those', choice: { paths: ['/home/me/b.txt'], replacing: [] } },
  ])('$button lets only the names asked about replace', ({ button, choice }) => {
    const onChoice = ask(['/home/me/a.txt', '/home/me/b.txt'], ['a.txt']);
    fireEvent.click(screen.getByRole('button', { name: button }));
    expect(onChoice).toHaveBeenCalledWith(choice);
  });
});

describe('the look-up of each picked name', () => {
  const etags: Record<string, string> = { 'up/a.txt': '"e1"', 'up/far.txt': '"e2"' };
  const etagOf = (key: string) => (key === 'up/broken.txt' ? Promise.reject(new Error('offline')) : Promise.resolve(etags[key] ?? null));
  const paths = ['/home/me/a.txt', '/home/me/far.txt', '/home/me/new.txt', '/home/me/broken.txt'];
  const keyOf = (path: string) => `up/${path.split('/').pop()}`;

  it('finds taken names beyond the loaded rows, with the version asked about', async () => {
    const versions = await takenVersions(paths, keyOf, etagOf);
    // Only a.txt is on the loaded page; far.txt is found by its look-up. A look-up that fails counts as free.
    expect(versions).toEqual({ '/home/me/a.txt': '"e1"', '/home/me/far.txt': '"e2"' });
    const clash = findClashes(paths, ['a.txt'], versions)!;
    expect(clash.clashes).toEqual(['a.txt', 'far.txt']);
    expect(withoutClashes(clash)).toEqual(['/home/me/new.txt', '/home/me/broken.txt']);
    expect(versionsOf(versions, ['/home/me/far.txt', '/home/me/new.txt'])).toEqual({ '/home/me/far.txt': '"e2"' });
  });
});
