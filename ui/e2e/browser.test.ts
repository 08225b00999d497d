/** The storage browser, search and favourites in Chromium, against a fake host holding 1,500 keys. */
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { ObjectListing, TransferJob } from '../src/ipc/records';
import { makeJob, makeProfile, memoryBackEnd, type Handlers } from '../tests/support/fakeHost';
import { sampleObjects, storageBackEnd, type StoredObject } from '../tests/support/fakeStorage';
import { openApp, servedApp, shot, transferEvents, type PageOptions } from './harness';

const served = servedApp();

// The host's file dialogs and file drops, answered from the test.
const DESKTOP_EXTRAS = `
(() => {
  const host = window.__AMBERVAULT__;
  const drops = [];
  window.__dialogAnswers = [];
  window.__dialogCalls = [];
  const answer = async (options) => {
    window.__dialogCalls.push(options ?? {});
    return window.__dialogAnswers.length ? window.__dialogAnswers.shift() : null;
  };
  host.open = answer;
  host.save = answer;
  host.onDragDrop = (cb) => {
    drops.push(cb);
    return () => drops.splice(drops.indexOf(cb), 1);
  };
  window.__fakeDrag = (event) => drops.forEach((cb) => cb(event));
})();
`;

const profile = makeProfile({ id: 'p1', name: 'Office' });
const BUCKET = 'photos';
const HOSTILE = '<b onclick=alert(1)>bold.txt';

function objects(): StoredObject[] {
  const sample = sampleObjects(1_497);
  const at = (key: string, size: number): StoredObject => ({ key, size, lastModified: '2025-01-01T00:00:00Z', storageClass: null });
  return [...sample, at('docs/sub/deep.txt', 5), at('docs/sub/deeper/last.txt', 6), at(HOSTILE, 7)];
}

async function openBrowser(
  path: string,
  storage: ReturnType<typeof storageBackEnd>,
  extra: Partial<Handlers> = {},
  options: PageOptions = {},
) {
  const base = memoryBackEnd({ profiles: [profile], active: 'p1' });
  const app = await openApp(served.context, { ...base.handlers, ...storage.handlers, ...extra }, options);
  await app.page.addInitScript(DESKTOP_EXTRAS);
  await app.page.goto(`${served.origin}${path}`);
  return { ...app, events: transferEvents(base, app.emit) };
}

const rowOf = (page: Page, name: string) => page.locator('tr', { has: page.getByRole('checkbox', { name: `Select ${name}`, exact: true }) });
const visibleLine = (page: Page) => page.locator('[data-component="ObjectTable"]').getByText(/items? visible/);

describe('the storage browser', () => {
  it('lists, sorts, pages and selects a folder of 1,500 keys', async () => {
    const storage = storageBackEnd({ [BUCKET]: objects() });
    const { page, host } = await openBrowser(`/bucket?name=${BUCKET}&region=us-east-1`, storage);
    await rowOf(page, 'file-0001.txt').waitFor();
    // The head's select-all box fits its column rather than sliding under "Name".
    const fits = await page.getByRole('checkbox', { name: 'Select all objects' }).evaluate((input) => {
      const box = input.parentElement?.querySelector('svg')?.getBoundingClientRect();
      const cell = input.closest('th')?.getBoundingClientRect();
      return !!box && !!cell && box.left >= cell.left && box.right <= cell.right;
    });
    expect(fits).toBe(true);
    // The root holds 1,348 files and docs/; the first page brings 1,000 files.
    expect(await visibleLine(page).textContent()).toBe('1,001 items visible');
    // Only the rows in view are drawn.
    expect(await page.locator('[data-component="ObjectTable"] tbody tr').count()).toBeLessThan(120);
    // Names from storage are text, never markup.
    await page.getByPlaceholder('Search current folder...').fill('bold');
    await page.getByText(HOSTILE, { exact: true }).waitFor();
    expect(await page.locator('[data-component="ObjectTable"] b', { hasText: 'bold' }).count()).toBe(0);
    await page.getByPlaceholder('Search current folder...').fill('');
    await shot(page, 'browser-en-light');

    await page.getByRole('button', { name: 'Load more' }).click();
    await page.getByText('1,349 items visible').waitFor();
    expect(await page.getByRole('button', { name: 'Load more' }).count()).toBe(0);

    // Sorting by size asks the back end for size order and shows the largest first.
    await page.getByRole('button', { name: 'Size', exact: true }).click();
    await page.getByRole('button', { name: 'Size ↓' }).waitFor();
    const last = host.callsOf('list_objects').at(-1)?.args;
    expect(last).toMatchObject({ sortField: 'size', sortDirection: 'desc', prefix: null, delimiter: '/' });
    const largest = Math.max(...objects().filter((o) => !o.key.includes('/')).map((o) => o.size));
    const firstFile = page.locator('[data-component="ObjectTable"] tbody tr').nth(1);
    await expect.poll(() => firstFile.locator('td').nth(3).textContent()).toBe(`${(largest / 1024).toFixed(1)} KB`);
    await page.getByRole('button', { name: 'Size ↓' }).click();
    await page.getByRole('button', { name: 'Size ↑' }).waitFor();
    await page.getByRole('button', { name: 'Name', exact: true }).click();
    await page.getByRole('button', { name: 'Name ↑' }).waitFor();

    // The context menus of a file and of a folder, in their order.
    await rowOf(page, 'file-0001.txt').click({ button: 'right' });
    const entries = page.getByRole('menu').getByRole('menuitem');
    await expect.poll(() => entries.allTextContents()).toEqual([
      'Preview',
      'Download',
      'Edit',
      'Properties',
      'Version history',
      'Copy public URL',
      'Permissions',
      'Add to Favorites',
      'Get Presigned URL',
      'Copy Filename',
      'Copy Key',
      'Copy link',
      'Rename',
      'Delete',
    ]);
    await page.keyboard.press('Escape');
    await rowOf(page, 'docs/').getByRole('button', { name: 'More actions for docs' }).click();
    await expect.poll(() => entries.allTextContents()).toEqual([
      'Download Folder',
      'Properties',
      'Permissions',
      'Add to Favorites',
      'Copy Filename',
      'Copy Key',
      'Copy link',
      'Rename',
      'Delete',
    ]);
    await page.getByRole('menuitem', { name: 'Copy Key' }).click();
    await page.getByText('Copied key: docs/').waitFor();
    expect(host.clipboard).toBe('docs/');

    // Selecting: one row, then all, then none.
    await rowOf(page, 'file-0001.txt').getByRole('checkbox').check();
    await page.getByText('1 selected').waitFor();
    await page.getByRole('checkbox', { name: 'Select all objects' }).check();
    await page.getByText('1,001 selected').waitFor();
    await page.getByRole('checkbox', { name: 'Select all objects' }).uncheck();
    await page.getByRole('button', { name: 'New Folder' }).waitFor();
    await page.close();
  });

  it('keeps 100,000 rows in one table and draws only those in view', async () => {
    const many = Array.from({ length: 100_000 }, (_, i) => ({
      key: `k-${String(i).padStart(6, '0')}.bin`,
      size: i,
      lastModified: '2024-01-01T00:00:00Z',
      storageClass: null,
    }));
    const storage = storageBackEnd({ [BUCKET]: many }, { pageKeys: 100_000 });
    const { page } = await openBrowser(`/bucket?name=${BUCKET}&region=us-east-1`, storage);
    // The fake host's transport takes seconds for 100,000 entries; the page draws them in about one.
    await page.getByText('100,000 items visible').waitFor({ timeout: 90_000 });
    const drawn = () => page.locator('[data-component="ObjectTable"] tbody tr').count();
    expect(await drawn()).toBeLessThan(120);
    const scroller = page.locator('[data-component="ObjectTable"] [data-virtuoso-scroller="true"]');
    await scroller.evaluate((element) => element.scrollTo({ top: element.scrollHeight }));
    await rowOf(page, 'k-099999.bin').waitFor();
    expect(await drawn()).toBeLessThan(120);
    await rowOf(page, 'k-099999.bin').getByRole('checkbox').check();
    await page.getByText('1 selected').waitFor();
    await page.close();
  }, 180_000);

  it('searches deep, stops at a repeated cursor and refreshes once after uploads complete', async () => {
    const storage = storageBackEnd({ [BUCKET]: objects() });
    const listing = storage.handlers.list_objects;
    if (!listing) throw new Error('the fake lists no objects');
    // A store that answers the second page with the token it was given.
    const repeating: Partial<Handlers> = {
      list_objects: (args) => {
        const answer = listing(args) as ObjectListing;
        return args.continuationToken ? { ...answer, next_continuation_token: args.continuationToken, is_truncated: true } : answer;
      },
    };
    const { page, host, events } = await openBrowser(`/bucket?name=${BUCKET}&region=us-east-1`, storage, repeating);
    await rowOf(page, 'file-0001.txt').waitFor();

    const search = page.getByPlaceholder('Search current folder...');
    await search.fill('file-0010');
    await page.getByLabel('Deep Search').check();
    await rowOf(page, 'docs/file-0010.txt').waitFor();
    expect(host.callsOf('search_objects').map((c) => c.args)).toEqual([
      expect.objectContaining({ bucketName: BUCKET, bucketRegion: 'us-east-1', query: 'file-0010', prefix: null }),
    ]);
    // Any change of the text drops the deep result; Enter searches again.
    await search.fill('file-00100');
    await expect.poll(() => rowOf(page, 'docs/file-0010.txt').count()).toBe(0);
    await search.fill('file-0010');
    await search.press('Enter');
    await rowOf(page, 'docs/file-0010.txt').waitFor();
    expect(host.callsOf('search_objects')).toHaveLength(2);
    await page.getByLabel('Deep Search').uncheck();
    await search.fill('');

    await page.getByRole('button', { name: 'Load more' }).click();
    await page.getByText('Listing repeated its cursor. Refresh the folder before continuing.').waitFor();
    await expect.poll(() => page.getByRole('button', { name: 'Load more' }).count()).toBe(0);
    await page.getByText('1,349 items visible').waitFor();

    // Two uploads into this bucket completing a second apart refresh the folder once, two seconds
    // after the second. The page's timers run on the test's clock from here on, so that no load
    // can stretch the second between them.
    const refreshes = () => host.callsOf('list_objects').filter((c) => c.args.bypassCache === true).length;
    // One round trip through the page lets a refresh its timers started reach the host.
    const settled = async () => {
      await page.evaluate(() => undefined);
      return refreshes();
    };
    const before = refreshes();
    await page.clock.install();
    const jobs = ['u1', 'u2'].map((id) => makeJob({ id, profile_id: 'p1', bucket: BUCKET, key: `${id}.txt`, status: 'InProgress' }));
    for (const job of jobs) await events.added(job);
    const complete = (job: TransferJob) =>
      events.updated({ job_id: job.id, processed_bytes: 1000, total_bytes: 1000, status: 'Completed', finished_at: Date.now() });
    await complete(jobs[0]!);
    await page.clock.runFor(1_000);
    await complete(jobs[1]!);
    // 2.5 s after the first completion: its own delay is over, but the second one restarted it.
    await page.clock.runFor(1_500);
    expect(await settled()).toBe(before);
    await page.clock.runFor(1_000);
    await expect.poll(refreshes).toBe(before + 1);
    await page.clock.runFor(10_000);
    expect(await settled()).toBe(before + 1);
    await page.close();
  });

  it('explains a folder it cannot list, and a page without a bucket name', async () => {
    const storage = storageBackEnd({ [BUCKET]: objects() });
    const denied: Partial<Handlers> = {
      list_objects: (args) => {
        if (args.bucketName === 'locked') throw 'Access Denied (status 403)';
        return storage.handlers.list_objects?.(args) as never;
      },
    };
    const { page, host } = await openBrowser('/bucket?name=locked', storage, denied);
    await page.getByText('Access Restricted').waitFor();
    await page.getByText('s3://locked/your-prefix/').waitFor();
    expect(host.callsOf('list_objects')[0]?.args).toMatchObject({ bucketRegion: 'us-east-1', prefix: null });
    await page.goto(`${served.origin}/bucket?name=missing`);
    await page.getByText('Bucket Not Found').waitFor();
    // In the page and in the error toast.
    await expect.poll(() => page.getByText('The specified bucket does not exist', { exact: true }).count()).toBe(2);
    await page.goto(`${served.origin}/bucket`);
    await page.getByText('Invalid bucket name').waitFor();
    await page.getByRole('button', { name: 'Back to Home' }).click();
    await page.waitForURL(`${served.origin}/`);
    await page.close();
  });

  it('copies, pastes, renames and follows breadcrumbs', async () => {
    const storage = storageBackEnd({ [BUCKET]: objects() });
    const { page, host } = await openBrowser(`/bucket?name=${BUCKET}&region=us-east-1`, storage);
    await rowOf(page, 'file-0001.txt').getByRole('checkbox').check();
    await rowOf(page, 'file-0002.txt').getByRole('checkbox').check();
    await page.keyboard.press('Control+c');
    await page.getByText('Copied 2 items').waitFor();

    await page.getByRole('button', { name: 'docs/' }).click();
    await rowOf(page, 'docs/file-0010.txt').waitFor();
    expect(new URL(page.url()).searchParams.get('prefix')).toBe('docs/');
    await page.keyboard.press('Control+v');
    await page.getByText('Pasted 2 items').waitFor();
    expect(host.callsOf('copy_object').map((c) => c.args)).toEqual([
      expect.objectContaining({ sourceKey: 'file-0001.txt', destinationKey: 'docs/file-0001.txt', expectedProfileId: 'p1' }),
      expect.objectContaining({ sourceKey: 'file-0002.txt', destinationKey: 'docs/file-0002.txt', expectedProfileId: 'p1' }),
    ]);
    await rowOf(page, 'docs/file-0001.txt').waitFor();

    // Rename through the context menu; the same name makes no call.
    await rowOf(page, 'docs/file-0001.txt').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Rename' }).click();
    await page.getByRole('button', { name: 'Rename' }).click();
    expect(host.callsOf('move_object')).toHaveLength(0);
    await rowOf(page, 'docs/file-0001.txt').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Rename' }).click();
    await page.getByLabel('New Name').fill('a/b');
    await page.getByText('Names cannot contain slashes').waitFor();
    await page.getByLabel('New Name').fill('renamed.txt');
    await page.getByRole('button', { name: 'Rename' }).click();
    await page.getByText('Renamed successfully').waitFor();
    expect(host.callsOf('move_object')[0]?.args).toMatchObject({ sourceKey: 'docs/file-0001.txt', destinationKey: 'docs/renamed.txt' });
    await page.getByPlaceholder('Search current folder...').fill('renamed');
    await rowOf(page, 'docs/renamed.txt').waitFor();
    await page.getByPlaceholder('Search current folder...').fill('');

    // Breadcrumbs down two levels and back to the bucket.
    await page.getByRole('button', { name: 'sub/' }).click();
    await page.getByRole('button', { name: 'deeper/' }).click();
    const crumbs = page.getByRole('navigation', { name: 'Folder path' });
    await expect.poll(() => crumbs.locator('li:not(.MuiBreadcrumbs-separator)').allTextContents()).toEqual(['photos', 'docs', 'sub', 'deeper']);
    await rowOf(page, 'docs/sub/deeper/last.txt').waitFor();
    await shot(page, 'browser-breadcrumbs-en-light');
    await crumbs.getByRole('button', { name: 'sub' }).click();
    await rowOf(page, 'docs/sub/deep.txt').waitFor();
    await crumbs.getByRole('button', { name: 'photos' }).click();
    await rowOf(page, 'file-0001.txt').waitFor();
    expect(new URL(page.url()).searchParams.get('prefix')).toBeNull();
    await page.close();
  });

  it('deletes a two-level folder with everything under it', async () => {
    const storage = storageBackEnd({ [BUCKET]: objects() }, { pageKeys: 100 });
    const { page, host } = await openBrowser(`/bucket?name=${BUCKET}&region=us-east-1`, storage);
    await rowOf(page, 'docs/').getByRole('checkbox').check();
    await page.keyboard.press('Delete');
    await page.getByText('Are you sure you want to delete 1 item?').waitFor();
    await shot(page, 'browser-delete-en-light');
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await page.getByText('Successfully deleted 153 items').waitFor();
    const docs = [...(storage.state.buckets.get(BUCKET)?.keys() ?? [])].filter((key) => key.startsWith('docs/'));
    expect(docs).toEqual([]);
    // The flat listing followed every page of the folder.
    const flat = host.callsOf('list_objects').filter((c) => c.args.delimiter === '');
    expect(flat.map((c) => c.args.continuationToken)).toEqual([null, 't100']);
    expect(host.callsOf('delete_objects')).toHaveLength(1);
    await page.close();
  });

  it('uploads files dropped on a folder row, files picked in the dialog, and asks about names dropped on the folder shown', async () => {
    const storage = storageBackEnd({ [BUCKET]: objects() });
    const { page } = await openBrowser(`/bucket?name=${BUCKET}&region=us-east-1`, storage);
    const folderRow = page.locator('[data-drop-folder="docs/"]');
    await folderRow.waitFor();
    const box = await folderRow.boundingBox();
    if (!box) throw new Error('the folder row has no box');
    const position = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    const drag = (type: string, paths: string[], at = position) =>
      page.evaluate(([type, paths, at]) => (window as unknown as { __fakeDrag(e: unknown): void }).__fakeDrag({ type, paths, position: at }), [
        type,
        paths,
        at,
      ] as const);
    await drag('over', ['/home/u/a.jpg']);
    await page.getByText('Drop to upload into this folder').waitFor();
    await page.getByText('s3://photos/docs/', { exact: true }).waitFor();
    await shot(page, 'browser-drop-en-light');
    await drag('drop', ['/home/u/a.jpg', '/home/u/b.jpg']);
    await page.getByText('Queued 2 files for upload to s3://photos/docs/').waitFor();
    expect(storage.state.uploads).toEqual([{ bucket: BUCKET, prefix: 'docs/', paths: ['/home/u/a.jpg', '/home/u/b.jpg'] }]);
    await drag('over', ['/home/u/c.jpg'], { x: 5, y: 5 });
    await page.getByText('Drop to upload here').waitFor();
    await drag('leave', [], { x: 0, y: 0 });
    await expect.poll(() => page.getByText('Drop to upload here').count()).toBe(0);

    await page.evaluate(() => (window as unknown as { __dialogAnswers: unknown[] }).__dialogAnswers.push(['/home/u/one.txt']));
    await page.getByRole('button', { name: 'Upload' }).click();
    await page.getByRole('menuitem', { name: 'Files' }).click();
    await page.getByText('Queued 1 file for upload').waitFor();
    expect(storage.state.uploads[1]).toEqual({ bucket: BUCKET, key: 'one.txt', localPath: '/home/u/one.txt' });

    // Dropped onto the folder shown, a name already listed there is asked about, as for picked files.
    const dropHere = async (paths: string[]) => {
      await drag('over', paths, { x: 5, y: 5 });
      await page.getByText('Drop to upload here').waitFor();
      await drag('drop', paths, { x: 5, y: 5 });
    };
    const question = page.getByRole('dialog', { name: 'Replace files with the same name?' });
    await dropHere(['/home/u/docs', '/home/u/new.jpg']);
    await question.getByText('"docs" is already in this folder.').waitFor();
    await question.getByRole('button', { name: 'Skip those' }).click();
    await expect.poll(() => storage.state.uploads.length).toBe(3);
    expect(storage.state.uploads[2]).toEqual({ bucket: BUCKET, prefix: '', paths: ['/home/u/new.jpg'] });
    await dropHere(['/home/u/docs', '/home/u/new.jpg']);
    // One call and one answer: only the versions the question read under the listed folder may be
    // replaced, each by its own key; the other name is sent as one that must still be free.
    await question.getByRole('button', { name: 'Replace' }).click();
    await page.getByText('Queued 2 files for upload to s3://photos/', { exact: true }).waitFor();
    expect(storage.state.uploads).toHaveLength(4);
    const docs = [...(storage.state.buckets.get(BUCKET)?.keys() ?? [])].filter((key) => key.startsWith('docs/'));
    expect(storage.state.uploads[3]).toEqual({
      bucket: BUCKET,
      prefix: '',
      paths: ['/home/u/docs', '/home/u/new.jpg'],
      replaceEtags: Object.fromEntries(docs.map((key) => [key, `"etag-${key}"`])),
    });
    // A dropped file replaces only the version it was asked about.
    await dropHere(['/home/u/file-0001.txt']);
    await question.getByText('"file-0001.txt" is already in this folder.').waitFor();
    await question.getByRole('button', { name: 'Replace' }).click();
    await expect.poll(() => storage.state.uploads.length).toBe(5);
    expect(storage.state.uploads[4]).toEqual({
      bucket: BUCKET,
      prefix: '',
      paths: ['/home/u/file-0001.txt'],
      replaceEtags: { 'file-0001.txt': '"etag-file-0001.txt"' },
    });
    await page.close();
  });
});

describe('the question before picked files replace objects', () => {
  it('finds a name only on a page not loaded yet, and lets only it replace the version asked about', async () => {
    const storage = storageBackEnd({ [BUCKET]: objects() }, { pageKeys: 100 });
    const { page } = await openBrowser(`/bucket?name=${BUCKET}&region=us-east-1`, storage);
    await rowOf(page, 'docs/').waitFor();
    const far = 'file-1496.txt';
    expect(await rowOf(page, far).count()).toBe(0);
    await page.evaluate((paths) => (window as unknown as { __dialogAnswers: unknown[] }).__dialogAnswers.push(paths), [`/home/u/${far}`, '/home/u/brand-new.txt']);
    await page.getByRole('button', { name: 'Upload' }).click();
    await page.getByRole('menuitem', { name: 'Files' }).click();
    const question = page.getByRole('dialog', { name: 'Replace files with the same name?' });
    await question.getByText(`"${far}" is already in this folder.`).waitFor();
    await question.getByRole('button', { name: 'Replace' }).click();
    await page.getByText('Queued 2 files for upload').waitFor();
    expect(storage.state.uploads).toEqual([
      { bucket: BUCKET, key: far, localPath: `/home/u/${far}`, replaceEtag: `"etag-${far}"` },
      { bucket: BUCKET, key: 'brand-new.txt', localPath: '/home/u/brand-new.txt' },
    ]);
    await page.close();
  });
});

describe('a picked name whose look-up fails', () => {
  it('is named in the question with the failure, and neither replaced nor sent', async () => {
    const storage = storageBackEnd({ [BUCKET]: objects() });
    const failing: Partial<Handlers> = {
      read_taken_versions: (args) => {
        if (args.key === 'file-0002.txt') throw 'Access Denied';
        return storage.handlers.read_taken_versions?.(args) as never;
      },
    };
    const { page } = await openBrowser(`/bucket?name=${BUCKET}&region=us-east-1`, storage, failing);
    await rowOf(page, 'file-0001.txt').waitFor();
    await page.evaluate(() =>
      (window as unknown as { __dialogAnswers: unknown[] }).__dialogAnswers.push(['/home/u/file-0001.txt', '/home/u/file-0002.txt', '/home/u/brand-new.txt']),
    );
    await page.getByRole('button', { name: 'Upload' }).click();
    await page.getByRole('menuitem', { name: 'Files' }).click();
    const question = page.getByRole('dialog', { name: 'Replace files with the same name?' });
    await question.getByText('"file-0002.txt" could not be checked and is not uploaded: Access Denied').waitFor();
    await question.getByRole('button', { name: 'Replace' }).click();
    await page.getByText('Queued 2 files for upload').waitFor();
    expect(storage.state.uploads).toEqual([
      { bucket: BUCKET, key: 'file-0001.txt', localPath: '/home/u/file-0001.txt', replaceEtag: '"etag-file-0001.txt"' },
      { bucket: BUCKET, key: 'brand-new.txt', localPath: '/home/u/brand-new.txt' },
    ]);
    await page.close();
  });
});

describe('the question before picked folders replace objects', () => {
  it('finds a folder that is not among the loaded rows, and lets its files replace only the versions it read', async () => {
    const storage = storageBackEnd({ [BUCKET]: objects() }, { pageKeys: 100 });
    const { page, host } = await openBrowser(`/bucket?name=${BUCKET}&region=us-east-1`, storage);
    await rowOf(page, 'docs/').waitFor();
    // Saved by another writer after the listing was loaded: only its look-up finds the name.
    const late = storage.state.buckets.get(BUCKET)!;
    for (const key of ['late/a.txt', 'late/deep/b.txt'])
      late.set(key, { key, size: 1, lastModified: '2025-01-01T00:00:00Z', storageClass: null });
    await page.evaluate(() => (window as unknown as { __dialogAnswers: unknown[] }).__dialogAnswers.push(['/home/u/late', '/home/u/fresh']));
    await page.getByRole('button', { name: 'Upload' }).click();
    await page.getByRole('menuitem', { name: 'Folder', exact: true }).click();
    const question = page.getByRole('dialog', { name: 'Replace files with the same name?' });
    await question.getByText('"late" is already in this folder.').waitFor();
    expect(host.callsOf('read_taken_versions').map((c) => c.args)).toEqual([
      { bucketName: BUCKET, bucketRegion: 'us-east-1', key: 'late', folder: true, expectedProfileId: expect.anything() },
      { bucketName: BUCKET, bucketRegion: 'us-east-1', key: 'fresh', folder: true, expectedProfileId: expect.anything() },
    ]);
    await question.getByRole('button', { name: 'Replace' }).click();
    await page.getByText('Queued 6 files from 2 folders').waitFor();
    const versions = { 'late/a.txt': '"etag-late/a.txt"', 'late/deep/b.txt': '"etag-late/deep/b.txt"' };
    expect(storage.state.uploads).toEqual([
      { bucket: BUCKET, prefix: '', localPath: '/home/u/late', replaceEtags: versions },
      { bucket: BUCKET, prefix: '', localPath: '/home/u/fresh' },
    ]);
    await page.close();
  });
});

describe('search, favourites and direct access', () => {
  it('searches every bucket and opens a result at its folder', async () => {
    const storage = storageBackEnd({ [BUCKET]: objects(), backups: sampleObjects(20), broken: [] });
    const failing: Partial<Handlers> = {
      search_objects: (args) => {
        if (args.bucketName === 'broken') throw 'Access Denied';
        return storage.handlers.search_objects?.(args) as never;
      },
    };
    const { page, host } = await openBrowser('/search?q=file-0010', storage, failing);
    await page.getByText('2 files found in 3 buckets').waitFor();
    await page.getByText('Could not search broken: Access Denied').waitFor();
    expect(host.callsOf('search_objects').map((c) => c.args.prefix)).toEqual([null, null, null]);
    const results = page.getByRole('table', { name: 'Search results' });
    await expect.poll(() => results.locator('tbody tr td:nth-child(2)').allTextContents()).toEqual(['backups', 'photos']);
    await shot(page, 'search-en-light');
    await results.getByRole('button', { name: 'Open the folder of file-0010.txt' }).nth(1).click();
    await page.waitForURL(/\/bucket\?/);
    expect(new URL(page.url()).searchParams.get('prefix')).toBe('docs/');
    // The found key is selected once its folder is listed.
    await page.getByText('1 selected').waitFor();
    expect(await rowOf(page, 'docs/file-0010.txt').getByRole('checkbox').isChecked()).toBe(true);

    // A result deleted meanwhile is reported once its folder is listed without it.
    await page.goBack();
    await results.getByRole('button', { name: 'Open the folder of file-0010.txt' }).nth(1).waitFor();
    storage.state.buckets.get(BUCKET)?.delete('docs/file-0010.txt');
    await results.getByRole('button', { name: 'Open the folder of file-0010.txt' }).nth(1).click();
    await page.getByText('file-0010.txt is not in this folder').waitFor();
    expect(await page.getByText('1 selected').count()).toBe(0);
    await page.close();
  });

  it('stars the bucket and a folder, lists them and removes one', async () => {
    const storage = storageBackEnd({ [BUCKET]: objects() });
    const { page } = await openBrowser(`/bucket?name=${BUCKET}&region=us-east-1`, storage);
    await page.getByRole('button', { name: 'Add bucket root to Favorites' }).first().click();
    await page.getByText('Added bucket root to Favorites').waitFor();
    await rowOf(page, 'docs/').getByRole('button', { name: 'More actions for docs' }).click();
    await page.getByRole('menuitem', { name: 'Add to Favorites' }).click();
    await page.getByText('Added to favorites').waitFor();

    await page.getByRole('button', { name: 'Favorites', exact: true }).click();
    const list = page.getByRole('list', { name: 'Favorites' });
    await page.waitForURL(/favorites/);
    await expect.poll(() => list.locator('.MuiListItemText-primary').allTextContents()).toEqual(['photos', 'docs']);
    await shot(page, 'favorites-en-light');
    await list.getByRole('button', { name: 'Remove photos from favorites', exact: true }).click();
    await expect.poll(() => list.locator('.MuiListItemText-primary').allTextContents()).toEqual(['docs']);
    await list.getByText('docs', { exact: true }).click();
    await page.waitForURL(/prefix=docs%2F/);
    await rowOf(page, 'docs/file-0010.txt').waitFor();

    // Opening a folder in the browser makes it a recent item.
    await page.getByRole('button', { name: 'sub/' }).click();
    await rowOf(page, 'docs/sub/deep.txt').waitFor();
    await page.getByRole('button', { name: 'Recent', exact: true }).click();
    const recent = page.getByRole('list', { name: 'Recent' });
    await recent.getByText('Just now').waitFor();
    await recent.getByText('photos / docs/sub/').click();
    await page.waitForURL(/prefix=docs%2Fsub%2F/);
    await page.close();
  });

  it('opens a typed s3:// location once and keeps it among the recent paths', async () => {
    const storage = storageBackEnd({ [BUCKET]: objects() });
    const { page, host } = await openBrowser('/', storage);
    const field = page.getByRole('textbox', { name: 'Direct access' });
    await field.fill('s3://ab');
    await field.press('Enter');
    await page.getByText('Invalid S3 URI').waitFor();
    await field.fill('s3://photos@eu-west-1/docs/sub');
    const entries = await page.evaluate(() => history.length);
    // The page's clock stands still between the two Enters, so a loaded machine cannot put them
    // further apart than the pause after a submission.
    await page.evaluate(() => {
      const now = Date.now();
      (window as unknown as { realNow: () => number }).realNow = Date.now;
      Date.now = () => now;
    });
    await field.press('Enter');
    await field.press('Enter').catch(() => undefined);
    await page.evaluate(() => {
      Date.now = (window as unknown as { realNow: () => number }).realNow;
    });
    await page.waitForURL(/\/bucket\?/);
    const params = new URL(page.url()).searchParams;
    expect([params.get('name'), params.get('region'), params.get('prefix')]).toEqual(['photos', 'eu-west-1', 'docs/sub/']);
    await rowOf(page, 'docs/sub/deep.txt').waitFor();
    // Two quick Enters navigate once.
    expect(await page.evaluate(() => history.length)).toBe(entries + 1);
    expect(host.callsOf('list_objects').every((c) => c.args.bucketRegion === 'eu-west-1')).toBe(true);
    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await page.getByRole('button', { name: 's3://photos@eu-west-1/docs/sub/' }).waitFor();
    await shot(page, 'home-en-light');
    await page.close();
  });

  it('shows the browser, search and home in Vietnamese', async () => {
    const storage = storageBackEnd({ [BUCKET]: objects(), backups: sampleObjects(20) });
    const { page } = await openBrowser(`/bucket?name=${BUCKET}&region=us-east-1`, storage, {}, { language: 'vi', theme: 'dark' });
    await page.getByText('Thư mục mới').waitFor();
    await page.getByText('Đang hiển thị 1.001 mục').waitFor();
    await shot(page, 'browser-vi-dark');
    await page.goto(`${served.origin}/search?q=file-0010`);
    await page.getByText('Tìm thấy 2 tệp trong 2 bucket').waitFor();
    await shot(page, 'search-vi-dark');
    await page.goto(`${served.origin}/`);
    await page.getByText('Sao lưu 3-2-1, có sẵn').waitFor();
    await shot(page, 'home-vi-dark');
    await page.close();
  });

  it('creates a bucket, edits its policy and deletes it from the list of all buckets', async () => {
    const storage = storageBackEnd({ [BUCKET]: objects() });
    const { page, host } = await openBrowser('/?view=discovery', storage);
    const table = page.getByRole('table', { name: 'buckets table' });
    await table.getByText(BUCKET, { exact: true }).waitFor();
    await page.getByText('Office • 1 bucket').waitFor();

    await page.getByRole('button', { name: 'Create bucket' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Bucket name').fill('  reports  ');
    await dialog.getByRole('button', { name: 'Create' }).click();
    await page.getByText('Created bucket reports').waitFor();
    expect(host.callsOf('create_bucket')[0]?.args).toMatchObject({ bucketName: 'reports', region: 'us-east-1', expectedProfileId: 'p1' });
    await table.getByText('reports', { exact: true }).waitFor();

    await page.getByRole('button', { name: 'Manage reports' }).click();
    await page.getByRole('menuitem', { name: 'Edit bucket policy' }).click();
    const policy = dialog.getByLabel('Policy JSON');
    await expect.poll(() => policy.isEnabled()).toBe(true);
    await policy.fill('[1, 2]');
    const save = dialog.getByRole('button', { name: 'Save policy' });
    expect(await save.isEnabled()).toBe(false);
    await dialog.getByLabel('Type the bucket name to confirm').fill('reports');
    await save.click();
    await dialog.getByText('Enter a valid JSON policy object.').waitFor();
    await policy.fill('{"Version":"2012-10-17","Statement":[]}');
    await save.click();
    await page.getByText('Bucket policy saved').waitFor();
    expect(storage.state.policies.get('reports')).toBe('{"Version":"2012-10-17","Statement":[]}');
    expect(host.callsOf('put_bucket_policy')[0]?.args).toMatchObject({ expectedPolicy: null });

    // A bucket that is not empty stays, with the back end's text in the dialog.
    await page.getByRole('button', { name: `Manage ${BUCKET}` }).click();
    await page.getByRole('menuitem', { name: 'Delete bucket' }).click();
    const remove = dialog.getByRole('button', { name: 'Delete' });
    await dialog.getByLabel('Type the bucket name to confirm').fill('photo');
    expect(await remove.isEnabled()).toBe(false);
    await dialog.getByLabel('Type the bucket name to confirm').fill(BUCKET);
    await remove.click();
    await dialog.getByText('Could not delete bucket. It must be empty, including object versions and delete markers').waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();

    // Escape leaves a dialog with nothing typed; Enter in its one field acts as its button.
    await page.getByRole('button', { name: 'Manage reports' }).click();
    await page.getByRole('menuitem', { name: 'Delete bucket' }).click();
    await dialog.getByLabel('Type the bucket name to confirm').waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Manage reports' }).click();
    await page.getByRole('menuitem', { name: 'Delete bucket' }).click();
    await dialog.getByLabel('Type the bucket name to confirm').fill('reports');
    await dialog.getByLabel('Type the bucket name to confirm').press('Enter');
    await page.getByText('Deleted bucket reports').waitFor();
    await expect.poll(() => table.getByText('reports', { exact: true }).count()).toBe(0);
    await page.getByRole('button', { name: 'Create bucket' }).click();
    await dialog.getByLabel('Bucket name').fill('archive');
    await dialog.getByLabel('Bucket name').press('Enter');
    await page.getByText('Created bucket archive').waitFor();
    expect(host.callsOf('create_bucket')[1]?.args).toMatchObject({ bucketName: 'archive', region: 'us-east-1' });
    await page.getByPlaceholder('Search buckets...').fill('nothing-like-this');
    await page.getByText('No buckets match your search').waitFor();
    await shot(page, 'buckets-en-light');
    await page.close();
  });
});
