/** The page in a window of 1000x700: labels are drawn whole and paths wrap between their names. */
import type { Locator } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { translate } from '../src/i18n/translate';
import { makeProfile, memoryBackEnd } from '../tests/support/fakeHost';
import { backupBackEnd } from '../tests/support/fakeBackup';
import { plan, target } from '../tests/support/backupFixtures';
import { openApp, servedApp, shot } from './harness';

const served = servedApp();
const WINDOW = { width: 1000, height: 700 };

/** Whether the element's text is cut off (an ellipsis or a clip). */
const cut = (element: Locator) => element.evaluate((e) => e.scrollWidth > e.clientWidth + 1);

/** The characters that end each line but the last, as the text is laid out. */
function lineEnds(element: Locator): Promise<string[]> {
  return element.evaluate((root) => {
    const ends: string[] = [];
    let top: number | null = null;
    let previous = '';
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent ?? '';
      for (let i = 0; i < text.length; i++) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = range.getClientRects()[0];
        if (!rect) continue;
        if (top !== null && rect.top > top + 2) ends.push(previous);
        top = rect.top;
        previous = text[i] ?? '';
      }
    }
    return ends;
  });
}

describe('a window of 1000x700', () => {
  it('draws the retention labels of a database destination whole, in both languages', async () => {
    const database = plan(
      'plan-db',
      { kind: 'database', engine: 'postgres', host: 'db.office.lan', port: 5432, user: 'backup', tls: 'prefer', windows_auth: false, databases: ['ketoan'], server_folder: '', local_folder: '', auth_database: '' },
      [target({ id: 't1', destination: { kind: 'storage', profile_id: 'p1', bucket: 'backups', prefix: 'db/' }, encrypt_files: false, keep: 14 })],
    );
    for (const language of ['en', 'vi'] as const) {
      const tr = (text: string, values?: Record<string, string>) => translate(language, text, values);
      const memory = memoryBackEnd({ profiles: [makeProfile({ id: 'p1', name: 'Office' })], active: 'p1' });
      const { page } = await openApp(served.context, { ...memory.handlers, ...backupBackEnd({ plans: [database] }).handlers }, { language });
      await page.setViewportSize(WINDOW);
      await page.goto(`${served.origin}/sync`);
      await page.locator('[data-plan="plan-db"]').getByRole('button', { name: tr('Edit') }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('button', { name: tr('Edit destination {index}', { index: '1' }) }).click();
      const label = dialog.locator('label', { hasText: tr('Dumps kept per database') });
      await label.waitFor();
      await label.scrollIntoViewIfNeeded();
      await shot(page, `narrow-retention-label-${language}`);
      expect(await cut(label), `"${await label.innerText()}" is cut`).toBe(false);
      await page.close();
    }
  });

  it('wraps a long path after its slashes, not inside a name', async () => {
    const memory = memoryBackEnd({ profiles: [makeProfile({ id: 'p1', name: 'Office' })], active: 'p1' });
    const { page } = await openApp(served.context, memory.handlers);
    await page.setViewportSize({ width: 1000, height: 700 });
    await page.goto(`${served.origin}/settings?view=advanced`);
    const path = page.getByText('/home/user/.local/share/cloud.ambrel.data/logs/ambervault.log', { exact: true });
    await path.waitFor();
    // Where the window leaves it room, and where it is narrower than the path.
    const slashes = (ends: string[]) => ends.every((end) => end === '/');
    expect(slashes(await lineEnds(path)), `wrapped as ${JSON.stringify(await lineEnds(path))}`).toBe(true);
    await path.evaluate((element) => {
      (element as HTMLElement).style.maxWidth = '300px';
    });
    const ends = await lineEnds(path);
    expect(ends.length).toBeGreaterThan(0);
    expect(ends).toEqual(ends.map(() => '/'));
    await page.close();
  });
});
