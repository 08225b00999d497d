/** "Next" in the storage browser's preview past the last loaded file, in Chromium with the fake host. */
import { describe, expect, it } from 'vitest';
import { translate, type Language } from '../src/i18n/translate';
import { makeProfile, memoryBackEnd, type Handlers } from '../tests/support/fakeHost';
import { storageBackEnd, type StoredObject } from '../tests/support/fakeStorage';
import { openApp, servedApp, shot } from './harness';

const served = servedApp();
const PAGE = 40;

const stored = (key: string): StoredObject => ({ key, size: 12, lastModified: '2025-01-01T00:00:00Z', storageClass: null });

/**
 * One text file, then 30 pages and more of archives, which cannot be previewed, then the next text
 * file on the 32nd page.
 */
function folder(): StoredObject[] {
  const archives = Array.from({ length: PAGE - 1 + 30 * PAGE }, (_, i) => stored(`b-${String(i).padStart(5, '0')}.zip`));
  return [stored('a-first.txt'), ...archives, stored('zz-next.txt')];
}

/** Listing pages after the first wait until `release` is called, so that the busy state can be seen. */
function heldPages(handlers: Handlers) {
  let release = () => {};
  let held = new Promise<void>((resolve) => (release = resolve));
  const list = handlers.list_objects!;
  return {
    list_objects: (async (args) => {
      if (args.continuationToken) await held;
      return list(args);
    }) as Handlers['list_objects'],
    release: () => release(),
    hold: () => (held = new Promise<void>((resolve) => (release = resolve))),
  };
}

async function openPreview(language: Language, extra: Partial<Handlers> = {}) {
  const storage = storageBackEnd({ docs: folder() }, { pageKeys: PAGE });
  const gate = heldPages(storage.handlers);
  const base = memoryBackEnd({ profiles: [makeProfile({ id: 'p1', name: 'Office' })], active: 'p1' });
  const handlers: Handlers = {
    ...base.handlers,
    ...storage.handlers,
    list_objects: gate.list_objects,
    get_object_metadata: ({ key }) => ({ key, size: 12, last_modified: null, content_type: 'text/plain', e_tag: '"e"', storage_class: null, user_metadata: {} }),
    get_object_content: ({ key }) => ({ content: `text of ${key}`, e_tag: '"e"', profile_id: 'p1' }),
    ...extra,
  };
  const app = await openApp(served.context, handlers, { language });
  await app.page.goto(`${served.origin}/bucket?name=docs&region=us-east-1`);
  const tr = (text: string) => translate(language, text);
  await app.page.getByRole('button', { name: tr('Preview {name}').replace('{name}', 'a-first.txt') }).click();
  const controls = app.page.getByRole('group', { name: tr('Preview controls') });
  await controls.waitFor();
  return { ...app, gate, controls, tr };
}

const pagesAsked = (host: { callsOf(cmd: 'list_objects'): Array<{ args: Record<string, unknown> }> }) =>
  host.callsOf('list_objects').filter((call) => call.args.continuationToken).length;

describe('"Next" in the preview', () => {
  it.each<Language>(['en', 'vi'])('looks through 20 further pages, says so, and goes on from there on the next Next (%s)', async (language) => {
    const { page, host, gate, controls, tr } = await openPreview(language);
    expect(await controls.textContent()).toContain('1 / 1');
    await controls.getByRole('button', { name: tr('Next') }).click();
    await controls.getByText(tr('Looking for the next previewable file...')).waitFor();
    expect(await controls.getByRole('button', { name: tr('Next') }).isDisabled()).toBe(true);
    gate.release();
    await controls.getByText(tr('No previewable file in the next 20 pages. Choose Next to continue searching.')).waitFor();
    expect(pagesAsked(host)).toBe(20);
    await shot(page, `preview-next-nothing-found-${language}-light`);

    await controls.getByRole('button', { name: tr('Next') }).click();
    await page.getByRole('dialog').getByText('zz-next.txt', { exact: true }).waitFor();
    await expect.poll(() => controls.textContent()).toContain('2 / 2');
    // The 32nd page held it: eleven more pages, on from where the first Next stopped.
    expect(pagesAsked(host)).toBe(31);
    expect(host.callsOf('list_objects').at(-1)?.args.continuationToken).toBe(`t${31 * PAGE}`);
    expect(await controls.getByText(tr('No previewable file in the next 20 pages. Choose Next to continue searching.')).count()).toBe(0);
    await page.close();
  });

  it.each([
    ['a page that fails', 'Could not load more files. Retry Next or refresh the folder.'],
    ['a cursor seen before', 'Listing repeated its cursor. Refresh the folder.'],
  ] as const)('stops at %s and says so', async (what, text) => {
    let failing = what === 'a page that fails';
    const storage = storageBackEnd({ docs: folder() }, { pageKeys: PAGE });
    const list = storage.handlers.list_objects!;
    const { controls, host, gate, page } = await openPreview('en', {
      list_objects: async (args) => {
        if (!args.continuationToken) return list(args);
        if (failing) throw 'S3 error: the service is unavailable';
        const answer = await list(args);
        // The third page points back at the second.
        return args.continuationToken === `t${2 * PAGE}` ? { ...answer, next_continuation_token: `t${PAGE}` } : answer;
      },
    });
    gate.release();
    await controls.getByRole('button', { name: 'Next' }).click();
    await controls.getByText(text).waitFor();
    if (what === 'a page that fails') {
      expect(pagesAsked(host)).toBe(1);
      // Retrying Next once the service is back goes on.
      failing = false;
      await controls.getByRole('button', { name: 'Next' }).click();
      await expect.poll(() => pagesAsked(host)).toBeGreaterThan(1);
    } else expect(pagesAsked(host)).toBe(2);
    await page.close();
  });
});
