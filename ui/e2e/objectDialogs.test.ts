import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Handlers } from '../tests/support/fakeHost';
import type { FakeHost } from '../tests/support/fakeHost';
import { openApp, servedApp, shot } from './harness';

const CHANGED = 'S3 error: This object has changed since it was opened. Copy your edits, then reopen it before saving.';

const served = servedApp('e2e/objects/fixture.html');

async function openDialog(dialog: string, props: Record<string, unknown>, handlers: Handlers, options: { language?: 'en' | 'vi'; theme?: 'dark' } = {}) {
  const opened = await openApp(served.context, handlers, options);
  opened.page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  const query = new URLSearchParams({ dialog, profile: 'p1', profiles: 'p1,p2', props: JSON.stringify(props) });
  if (options.theme) query.set('theme', options.theme);
  await opened.page.goto(`${served.origin}/e2e/objects/fixture.html?${query}`);
  return opened;
}

const argsOf = (host: FakeHost, cmd: Parameters<FakeHost['callsOf']>[0]) => host.callsOf(cmd).map((call) => call.args);

function textObject(initial: string) {
  const stored = { content: initial, etag: '"e1"', n: 1 };
  const handlers: Handlers = {
    get_object_metadata: ({ key }) => ({
      key,
      size: new TextEncoder().encode(stored.content).length,
      last_modified: '2026-01-02T03:04:05Z',
      content_type: 'application/json',
      e_tag: stored.etag,
      storage_class: null,
      user_metadata: {},
    }),
    get_object_content: () => ({ content: stored.content, e_tag: stored.etag, profile_id: 'p1' }),
    put_object_content: ({ content, expectedEtag }) => {
      if (expectedEtag !== stored.etag) throw CHANGED;
      stored.content = content;
      stored.etag = `"e${++stored.n}"`;
      return stored.etag;
    },
  };
  return { stored, handlers };
}

async function typeAtEnd(page: Page, text: string) {
  await page.locator('.monaco-editor .view-lines').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

describe('object preview and editor', () => {
  it('opens a text object, edits and saves it over the version read, and keeps edits when it changed meanwhile', async () => {
    const object = textObject('{\n  "name": "<b>not markup</b>"\n}\n');
    const { page, host } = await openDialog('preview', { bucket: 'docs', region: 'us-east-1', objectKey: 'config/app.json', size: 40 }, object.handlers);
    await page.locator('.monaco-editor .view-lines', { hasText: '<b>not markup</b>' }).waitFor();
    expect(await page.locator('b', { hasText: 'not markup' }).count()).toBe(0);
    expect(argsOf(host, 'get_object_content')[0]).toMatchObject({ bucketName: 'docs', key: 'config/app.json', maxBytes: 2 * 1_048_576 });
    await shot(page, 'object-preview-text-en-light');

    await page.getByRole('button', { name: 'Edit File' }).click();
    const save = page.getByRole('button', { name: 'Save Changes' });
    expect(await save.isDisabled()).toBe(true);
    await typeAtEnd(page, '// first edit');
    await save.click();
    await page.getByText('File Saved').waitFor();
    expect(object.stored.content).toContain('// first edit');
    expect(argsOf(host, 'put_object_content')[0]).toMatchObject({ expectedEtag: '"e1"', expectedProfileId: 'p1' });
    expect(await page.evaluate(() => document.body.getAttribute('data-saved'))).toBe('1');
    // Saved: the editor is back to reading, with nothing left to save.
    await page.getByRole('button', { name: 'Edit File' }).waitFor();
    expect(await save.count()).toBe(0);

    // Someone else writes the object; the next save must not overwrite it.
    object.stored.content = 'changed elsewhere';
    object.stored.etag = '"other"';
    await page.getByRole('button', { name: 'Edit File' }).click();
    await typeAtEnd(page, '// second edit');
    await save.click();
    await page.getByText('This object has changed since it was opened.').waitFor();
    expect(object.stored.content).toBe('changed elsewhere');
    expect(argsOf(host, 'put_object_content')[1]).toMatchObject({ expectedEtag: '"e2"' });
    await page.locator('.monaco-editor .view-lines', { hasText: '// second edit' }).waitFor();
    await shot(page, 'object-editor-conflict-en-light');

    // Closing with unsaved edits asks first.
    await page.getByRole('button', { name: 'close', exact: true }).click();
    await page.getByText('Discard unsaved changes?').waitFor();
    await page.getByRole('button', { name: 'Keep editing' }).click();
    expect(await page.getByTestId('state').textContent()).toBe('open');
    await page.close();
  });

  it('saves with Ctrl+S and closes with Escape when nothing is left unsaved', async () => {
    const object = textObject('first line\n');
    const { page, host } = await openDialog('preview', { bucket: 'docs', region: 'us-east-1', objectKey: 'notes/todo.txt', size: 11 }, object.handlers);
    await page.locator('.monaco-editor .view-lines', { hasText: 'first line' }).waitFor();
    await page.getByRole('button', { name: 'Edit File' }).click();
    await typeAtEnd(page, 'second line');
    await page.keyboard.press('Control+s');
    await page.getByText('File Saved').waitFor();
    expect(object.stored.content).toBe('first line\nsecond line');
    expect(argsOf(host, 'put_object_content')).toHaveLength(1);
    // Nothing is unsaved now: Escape in the editor closes the dialog without asking.
    await page.locator('.monaco-editor .view-lines').click();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('state').textContent()).toBe('closed');
    expect(await page.getByText('Discard unsaved changes?').count()).toBe(0);
    await page.close();
  });

  it('refuses a text above the preview limit before reading it, and shows binaries as not previewable', async () => {
    const big: Handlers = {
      get_object_metadata: ({ key }) => ({
        key,
        size: 2 * 1_048_576 + 1,
        last_modified: null,
        content_type: 'text/plain',
        e_tag: '"x"',
        storage_class: null,
        user_metadata: {},
      }),
      get_object_content: () => ({ content: '', e_tag: '"x"', profile_id: 'p1' }),
    };
    const { page, host } = await openDialog('preview', { bucket: 'docs', region: null, objectKey: 'big.log', size: null }, big);
    await page.getByText('File is too large to preview (2.00 MB). Increase the 2 MB text preview limit in Settings or download it.').waitFor();
    expect(host.callsOf('get_object_content')).toHaveLength(0);
    await page.close();

    const binary = await openDialog('preview', { bucket: 'docs', region: null, objectKey: 'a.zip', size: 5 }, {});
    await binary.page.getByText('This object is not previewable in the app. Please download it to inspect locally.').waitFor();
    await binary.page.close();
  });

  it('does not offer a save for text read without an ETag', async () => {
    const handlers: Handlers = { get_object_content: () => ({ content: 'plain words', e_tag: null, profile_id: 'p1' }) };
    const { page, host } = await openDialog('preview', { bucket: 'docs', region: null, objectKey: 'notes', size: 11, startInEdit: true }, handlers);
    await page.getByText('This provider did not return an ETag. Download or copy the text to edit it safely.').waitFor();
    await typeAtEnd(page, ' more');
    expect(await page.getByRole('button', { name: 'Save Changes' }).isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Copy', exact: true }).click();
    // While editing, Copy takes the edited text.
    await expect.poll(() => host.clipboard).toBe('plain words more');
    await page.close();
  });

  it('shows images in the full-screen viewer with zoom controls', async () => {
    const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP438AARww4OQBqQBH1OV4fMAAAAABJRU5ErkJggg==';
    const handlers: Handlers = { get_presigned_url: ({ expiresIn }) => (expiresIn === 3600 ? png : 'bad') };
    const { page } = await openDialog('preview', { bucket: 'photos', region: null, objectKey: 'tiny.png', size: 70 }, handlers);
    await page.getByRole('button', { name: 'Zoom in (+)' }).waitFor();
    expect(await page.getByRole('button', { name: 'Fit to screen (0)' }).getAttribute('aria-pressed')).toBe('true');
    await page.keyboard.press('+');
    await page.getByText('140%').waitFor();
    expect(await page.getByRole('button', { name: 'Fit to screen (0)' }).getAttribute('aria-pressed')).toBe('false');
    await shot(page, 'image-viewer-en');
    await page.getByRole('button', { name: 'Close viewer (Esc)' }).click();
    expect(await page.getByTestId('state').textContent()).toBe('closed');
    await page.close();
  });
});

describe('object dialogs', () => {
  it('shows properties as text and saves a new content type', async () => {
    let type = 'text/plain';
    const handlers: Handlers = {
      get_object_metadata: ({ key }) => ({
        key,
        size: 2048,
        last_modified: '2026-01-02T03:04:05Z',
        content_type: type,
        e_tag: '"abc"',
        storage_class: null,
        user_metadata: { owner: '<i>team</i>' },
      }),
      set_object_content_type: ({ contentType }) => {
        type = contentType;
        return null;
      },
    };
    const { page, host } = await openDialog('properties', { bucket: 'docs', region: null, objectKey: 'notes/readme.txt' }, handlers);
    await page.getByText('Properties: readme.txt').waitFor();
    await page.getByText('2.0 KB').waitFor();
    // The local time as the list shows it, and the server's own text beside it.
    const local = await page.evaluate(() =>
      new Intl.DateTimeFormat('en-US', { dateStyle: 'short', timeStyle: 'medium' }).format(Date.parse('2026-01-02T03:04:05Z')),
    );
    await page.getByText(local).waitFor();
    await page.getByText('(2026-01-02T03:04:05Z)').waitFor();
    await page.getByText('STANDARD').waitFor();
    const field = page.getByLabel('Object Content-Type');
    await field.fill('  text/markdown ');
    await shot(page, 'object-properties-en-light');
    await page.getByRole('button', { name: 'Save Content-Type' }).click();
    await page.getByText('Content-Type updated').waitFor();
    expect(argsOf(host, 'set_object_content_type')[0]).toMatchObject({ contentType: 'text/markdown' });
    await page.getByRole('tab', { name: 'Metadata' }).click();
    await page.getByText('<i>team</i>').waitFor();
    expect(await page.locator('i', { hasText: 'team' }).count()).toBe(0);
    await page.close();
  });

  it('applies a canned ACL to a folder and reports the objects changed', async () => {
    const handlers: Handlers = {
      get_object_permissions: ({ key, isFolder }) => ({
        key,
        is_folder: isFolder,
        status: 'available',
        message: null,
        owner_display_name: null,
        owner_id: 'owner-1',
        grants: [{ grantee_type: 'CanonicalUser', display_name: null, id: 'owner-1', uri: null, email_address: null, permission: 'FULL_CONTROL' }],
        target_count: 1234,
      }),
      set_object_permissions: () => ({ affected_count: 1233 }),
    };
    const { page, host } = await openDialog('permissions', { bucket: 'docs', region: null, objectKey: 'photos/', isFolder: true }, handlers, { language: 'vi' });
    await page.getByText('Quyền: photos').waitFor();
    await page.getByText('áp dụng cho 1.234 đối tượng').waitFor();
    await shot(page, 'object-permissions-vi-light');
    await page.getByLabel('Quyền mới').click();
    await page.getByRole('option', { name: 'Công khai đọc', exact: true }).click();
    await page.getByRole('button', { name: 'Lưu', exact: true }).click();
    await page.getByText('Đã cập nhật quyền cho 1233 đối tượng.').waitFor();
    expect(argsOf(host, 'set_object_permissions')[0]).toMatchObject({ key: 'photos/', isFolder: true, cannedAcl: 'public-read' });
    await page.close();
  });

  it('pages through version history and restores an older version', async () => {
    const version = (id: string, latest = false) => ({
      version_id: id,
      is_latest: latest,
      is_delete_marker: false,
      size: 10,
      modified: '2026-01-02T03:04:05Z',
      etag: `"${id}"`,
    });
    const handlers: Handlers = {
      list_object_versions: ({ cursor }) =>
        cursor
          ? { versioning: 'Enabled', versions: [version('v1')], next: null }
          : { versioning: 'Enabled', versions: [version('v3', true), version('v2')], next: { key_marker: 'k', version_id_marker: 'v2' } },
      restore_object_version: () => 'job-1',
      list_transfers: () => [],
    };
    const { page, host } = await openDialog(
      'history',
      { bucket: 'docs', region: 'us-east-1', profileId: 'p1', initialKey: 'a/report.txt' },
      handlers,
    );
    await page.getByRole('table', { name: 'Object versions' }).waitFor();
    expect(await page.getByRole('button', { name: 'Select version v3' }).isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText('Page 2').waitFor();
    expect(argsOf(host, 'list_object_versions')[1]).toMatchObject({ cursor: { key_marker: 'k', version_id_marker: 'v2' } });
    await page.getByRole('button', { name: 'Select version v1' }).click();
    const restore = page.getByRole('button', { name: 'Restore selected version' });
    expect(await restore.isDisabled()).toBe(true);
    await page.getByLabel('Create a new current version from the selected contents.', { exact: false }).check();
    await shot(page, 'object-history-en-light');
    await restore.click();
    await page.getByText('Version restore queued. View progress in Uploads.').waitFor();
    expect(argsOf(host, 'restore_object_version')[0]).toMatchObject({
      key: 'a/report.txt',
      versionId: 'v1',
      expectedCurrentVersion: 'v3',
      confirmed: true,
      expectedProfileId: 'p1',
    });
    expect(await page.getByTestId('state').textContent()).toBe('closed');
    await page.close();
  });

  it('keeps the history of a bucket with suspended versioning read-only', async () => {
    const handlers: Handlers = {
      list_object_versions: () => ({
        versioning: 'Suspended',
        versions: [
          { version_id: 'null', is_latest: true, is_delete_marker: true, size: null, modified: null, etag: null },
          { version_id: 'v1', is_latest: false, is_delete_marker: false, size: 5, modified: 'not a date', etag: '"a"' },
        ],
        next: null,
      }),
    };
    const { page, host } = await openDialog('history', { bucket: 'docs', region: 'us-east-1', profileId: 'p1', initialKey: 'gone.txt' }, handlers);
    await page.getByText('Bucket versioning is suspended. History is read-only.', { exact: false }).waitFor();
    await page.getByText('This object is currently deleted.', { exact: false }).waitFor();
    await page.getByText('Current deletion').waitFor();
    await page.getByText('Not provided').first().waitFor();
    await page.getByLabel('Not applicable').waitFor();
    expect(await page.getByRole('button', { name: 'Select version v1' }).isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Next' }).isDisabled()).toBe(true);
    expect(host.callsOf('restore_object_version')).toHaveLength(0);
    await page.close();
  });

  it('makes presigned URLs of a checked lifetime', async () => {
    const handlers: Handlers = { get_presigned_url: ({ key, expiresIn }) => `https://s3.example.com/docs/${key}?X-Amz-Expires=${expiresIn}` };
    const { page, host } = await openDialog('presigned', { bucket: 'docs', region: null, objectKey: 'a/b.txt' }, handlers, { theme: 'dark' });
    await page.getByLabel('URL Expires In').click();
    await page.getByRole('option', { name: 'Custom' }).click();
    await page.getByLabel('Custom Duration').fill('8');
    await page.getByLabel('Unit').click();
    await page.getByRole('option', { name: 'Days' }).click();
    await page.getByRole('button', { name: 'Generate URL' }).click();
    await page.getByText('Expiry cannot exceed 7 days (604800 seconds) for most AWS credential types').waitFor();
    expect(host.callsOf('get_presigned_url')).toHaveLength(0);
    await page.getByLabel('Unit').click();
    await page.getByRole('option', { name: 'Minutes' }).click();
    await page.getByLabel('Custom Duration').fill('90');
    await page.getByRole('button', { name: 'Generate URL' }).click();
    await page.getByText('Requested lifetime: 2 hours').waitFor();
    expect(argsOf(host, 'get_presigned_url')[0]).toMatchObject({ expiresIn: 5400 });
    await page.getByRole('button', { name: 'Copy URL' }).click();
    await page.getByRole('button', { name: 'Copied!' }).waitFor();
    expect(host.clipboard).toBe('https://s3.example.com/docs/a/b.txt?X-Amz-Expires=5400');
    await shot(page, 'object-presigned-en-dark');
    await page.close();
  });

  it('copies public URLs with edits and refuses query parts', async () => {
    const handlers: Handlers = {
      get_public_urls: ({ keys, overrides }) => keys.map((key) => overrides?.[key] || `https://cdn.example.com/${key}`),
      check_public_url: () => 'Anonymous HEAD request succeeded. Access may differ for other users or change later.',
    };
    const { page, host } = await openDialog('publicUrls', { bucket: 'docs', region: null, keys: ['a.txt', 'b.txt'], profileId: 'p1' }, handlers);
    const second = page.getByLabel('Public URL 2');
    await expect.poll(() => second.inputValue()).toBe('https://cdn.example.com/b.txt');
    await second.fill('https://cdn.example.com/b.txt?x=1');
    await page.getByText('Use a public URL without query parameters. Generate signed links separately.').waitFor();
    const copy = page.getByRole('button', { name: 'Copy 2 URLs' });
    expect(await copy.isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Reset to connection default' }).click();
    await page.getByRole('button', { name: 'Check access' }).first().click();
    await page.getByText('Anonymous HEAD request succeeded.', { exact: false }).waitFor();
    await page.getByLabel('Public URL 1').fill('https://other.example.com/x/a.txt');
    await copy.click();
    await page.getByRole('button', { name: 'Copied' }).waitFor();
    expect(host.clipboard).toBe('https://other.example.com/x/a.txt\nhttps://cdn.example.com/b.txt');
    await page.close();
  });

  it('collects URL imports, checks them and queues them', async () => {
    const handlers: Handlers = { queue_url_imports: ({ entries }) => entries.length, list_transfers: () => [] };
    const { page, host } = await openDialog('urlImport', { bucket: 'docs', region: 'us-east-1', prefix: 'in/', profileId: 'p1' }, handlers);
    await page.getByLabel('Source URLs').fill('https://files.example.com/a%20b.pdf\nhttps://user:pw@files.example.com/c.pdf');
    await page.getByRole('button', { name: 'Add links' }).click();
    await page.getByText('2 files to review').waitFor();
    await page.getByText('Use an HTTP or HTTPS URL without embedded credentials.').waitFor();
    expect(await page.getByRole('button', { name: 'Import files' }).isDisabled()).toBe(true);
    await shot(page, 'url-import-en-light');
    await page.getByRole('button', { name: 'Remove c.pdf from import' }).click();
    await page.getByText('1 file to review').waitFor();
    await page.getByRole('button', { name: 'Import files' }).click();
    await page.getByText('1 URL import queued').waitFor();
    expect(argsOf(host, 'queue_url_imports')[0]).toMatchObject({
      prefix: 'in/',
      expectedProfileId: 'p1',
      entries: [{ url: 'https://files.example.com/a%20b.pdf', path: 'a b.pdf', headers: {}, replace: false, max_attempts: 3 }],
    });
    await page.close();
  });

  it('previews a folder sync, pages its entries and starts only after the replacement is confirmed', async () => {
    const entries = Array.from({ length: 120 }, (_, i) => ({ key: `in/f${String(i).padStart(3, '0')}.txt`, action: i < 2 ? 'Changed' : 'New', size: 10 }));
    const handlers: Handlers = {
      preview_folder_sync: () => ({
        id: 'plan-1',
        entries,
        new_files: 118,
        changed_files: 2,
        unverified_files: 0,
        unchanged_files: 0,
        remote_only_files: 1,
        upload_bytes: 1200,
      }),
      start_folder_sync: () => 120,
      list_transfers: () => [],
    };
    const { page, host } = await openDialog('folderSync', { bucket: 'docs', region: 'us-east-1', prefix: 'in/', profileId: 'p1' }, handlers);
    await page.evaluate(() => {
      (window.__AMBERVAULT__ as unknown as { open(): Promise<string> }).open = async () => '/home/user/notes';
    });
    await page.getByRole('button', { name: 'Choose folder' }).click();
    await page.getByText('/home/user/notes').waitFor();
    await page.getByLabel('Exclude patterns').fill('*.tmp\n\n cache/**');
    await page.getByRole('button', { name: 'Preview changes' }).click();
    await page.getByText('Page 1 of 3').waitFor();
    expect(argsOf(host, 'preview_folder_sync')[0]).toMatchObject({
      localPath: '/home/user/notes',
      prefix: 'in/',
      options: { include: [], exclude: ['*.tmp', ' cache/**'], skip_existing: false },
    });
    await page.getByText('1 remote-only object will be kept. Preview expires after 15 minutes.').waitFor();
    const start = page.getByRole('button', { name: 'Start sync' });
    expect(await start.isDisabled()).toBe(true);
    // A changed pattern drops the preview.
    await page.getByLabel('Include patterns').fill('*.txt');
    expect(await page.getByText('Page 1 of 3').count()).toBe(0);
    await page.getByRole('button', { name: 'Preview changes' }).click();
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText('Page 3 of 3').waitFor();
    expect(await page.getByRole('row').count()).toBe(21);
    await page.getByLabel('Confirm replacement of existing objects').check();
    await shot(page, 'folder-sync-en-light');
    await start.click();
    await page.getByText('120 sync uploads queued. View progress in Uploads.').waitFor();
    expect(argsOf(host, 'start_folder_sync')[0]).toMatchObject({ planId: 'plan-1', replaceExisting: true, expectedProfileId: 'p1' });
    await page.close();
  });

  it('turns a folder sync into a backup plan', async () => {
    const handlers: Handlers = {
      sync_list_connections: () => {
        throw 'The plan store is not available.';
      },
      list_destination_buckets: () => ['docs'],
      list_destination_folders: () => [],
      collector_list: () => [],
      sync_save_job: ({ spec }) => ({ id: 'plan-1', spec, enabled: true, created_at: 1, targets: [], running: [], has_source_secret: false }),
    };
    const { page, host } = await openDialog('folderSync', { bucket: 'docs', region: 'us-east-1', prefix: 'in/', profileId: 'p1' }, handlers);
    await page.evaluate(() => {
      (window.__AMBERVAULT__ as unknown as { open(): Promise<string> }).open = async () => '/home/user/notes';
    });
    await page.getByRole('button', { name: 'Choose folder' }).click();
    await page.getByLabel('Exclude patterns').fill('*.tmp');
    await page.getByLabel('Existing objects').click();
    await page.getByRole('option', { name: 'Skip all existing objects' }).click();
    await page.getByRole('button', { name: 'Save as a backup plan…' }).click();
    const editor = page.getByRole('dialog', { name: 'New backup plan' });
    await editor.getByLabel('Plan name').waitFor();
    expect(await editor.getByLabel('Plan name').inputValue()).toBe('notes backup');
    await editor.getByRole('button', { name: 'Create plan' }).click();
    await page.getByText('notes backup saved. Manage it under Backup & recovery.').waitFor();
    const saved = argsOf(host, 'sync_save_job')[0] as { spec: { source: unknown; exclude: string[]; targets: unknown[] } };
    expect(saved.spec.source).toEqual({ kind: 'local', path: '/home/user/notes' });
    expect(saved.spec.exclude).toEqual(['*.tmp']);
    expect(saved.spec.targets[0]).toMatchObject({
      destination: { kind: 'storage', profile_id: 'p1', bucket: 'docs', prefix: 'in/' },
      dated_folders: false,
      encrypt_files: false,
      skip_existing: true,
    });
    await page.close();
  });

  it('queues a cross-profile copy and reports an empty folder', async () => {
    const handlers: Handlers = { copy_between_profiles: () => 0, list_transfers: () => [] };
    const items = [{ profileId: 'p2', bucket: 'old', region: 'us-east-1', key: 'empty/', isFolder: true }];
    const { page, host } = await openDialog('copy', { items, bucket: 'docs', region: 'us-east-1', prefix: 'in/', destinationProfileId: 'p1' }, handlers);
    await page.getByText('From: Profile p2').waitFor();
    await page.getByText('s3://old/empty/').waitFor();
    await page.getByRole('button', { name: 'Copy to destination' }).click();
    await page.getByText('The selected folders contain no objects. Nothing was queued.').waitFor();
    expect(argsOf(host, 'copy_between_profiles')[0]).toMatchObject({ destinationBucket: 'docs', destinationPrefix: 'in/', expectedProfileId: 'p1' });
    await page.close();
  });
});
