import { describe, expect, it } from 'vitest';
import type { PinnedDestination, QuickUploadRequest } from '../src/ipc/records';
import { makeProfile, memoryBackEnd } from '../tests/support/fakeHost';
import { openApp, servedApp, shot } from './harness';

const served = servedApp();

function request(id: string, paths: Array<[string, boolean]>, createdAt = 1): QuickUploadRequest {
  return {
    request_id: id,
    items: paths.map(([path, is_dir]) => ({ path, is_dir })),
    files: paths.filter(([, dir]) => !dir).length,
    folders: paths.filter(([, dir]) => dir).length,
    created_at: createdAt,
  };
}

/** The quick-upload part of the back end: requests, pins, buckets and folders in memory. */
function quickUploadBackEnd(start: { requests: QuickUploadRequest[]; pins?: PinnedDestination[]; withProfiles?: boolean }) {
  const profiles = start.withProfiles === false ? [] : [makeProfile({ id: 'p1', name: 'Office' }), makeProfile({ id: 'p2', name: 'Archive' })];
  const backEnd = memoryBackEnd({ profiles, active: profiles[0]?.id ?? null });
  const state = { requests: [...start.requests], pins: [...(start.pins ?? [])] };
  const folders: Record<string, string[]> = { '': ['photos/', 'reports/'], 'photos/': ['photos/2023/', 'photos/2024/'] };
  Object.assign(backEnd.handlers, {
    list_quick_upload_requests: () => state.requests,
    list_pinned_destinations: () => state.pins,
    list_destination_buckets: ({ profileId }: { profileId: string }) => (profileId === 'p1' ? ['media', 'team-share'] : []),
    list_destination_folders: ({ prefix }: { prefix: string }) => folders[prefix] ?? [],
    submit_quick_upload: ({ requestId }: { requestId: string }) => {
      const found = state.requests.find((r) => r.request_id === requestId);
      if (!found) throw 'Configuration error: This upload request is no longer available';
      state.requests = state.requests.filter((r) => r !== found);
      return found.items.length;
    },
    cancel_quick_upload: ({ requestId }: { requestId: string }) => {
      const before = state.requests.length;
      state.requests = state.requests.filter((r) => r.request_id !== requestId);
      return state.requests.length < before;
    },
  });
  return { handlers: backEnd.handlers, state };
}

const pin = (id: string, profile_id: string, bucket: string, prefix: string): PinnedDestination => ({ id, profile_id, bucket, prefix });

describe('the quick-upload dialog', () => {
  it('sends a request to the first usable pin, then the next one to a folder picked in a bucket', async () => {
    const backEnd = quickUploadBackEnd({
      requests: [
        request('r1', [['/home/u/a.txt', false], ['/home/u/b b.txt', false], ['/home/u/Pictures', true]], 1),
        request('r2', [['/home/u/c.txt', false]], 2),
      ],
      pins: [pin('0123456789ab', 'gone', 'old', ''), pin('abcdefabcdef', 'p1', 'media', 'in/2024/')],
    });
    const { page, host } = await openApp(served.context, backEnd.handlers);
    await page.goto(`${served.origin}/`);
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Upload with Ambervault').waitFor();
    await dialog.getByText('2 files and 1 folder').waitFor();
    await dialog.getByText('1 more waiting').waitFor();
    // The pin of a deleted profile is not offered; the usable one is chosen.
    await dialog.getByText('Office › media › in › 2024').waitFor();
    expect(await dialog.getByText('old', { exact: true }).count()).toBe(0);
    expect(await dialog.getByText(/Removed profile/).count()).toBe(0);
    await dialog.getByText('s3://media/in/2024/').waitFor();
    await shot(page, 'quick-upload-pinned-en-light');
    await dialog.getByRole('button', { name: 'Upload' }).click();
    await page.getByText('3 files queued').waitFor();
    expect(host.callsOf('submit_quick_upload')[0]?.args).toMatchObject({
      requestId: 'r1',
      profileId: 'p1',
      bucket: 'media',
      prefix: 'in/2024/',
      pin: false,
    });

    // The next request: another destination, a sub-folder, then a new folder below it.
    await dialog.getByText('1 file', { exact: true }).waitFor();
    await dialog.getByLabel('Another destination').check();
    await dialog.getByText('photos', { exact: true }).click();
    await dialog.getByText('2024', { exact: true }).waitFor();
    await dialog.getByLabel('New folder').fill(' a/../b ');
    await dialog.getByLabel('New folder').press('Enter');
    await dialog.getByText('s3://media/photos/').waitFor();
    await dialog.getByLabel('New folder').fill('june/');
    await dialog.getByRole('button', { name: 'Add' }).click();
    await dialog.getByText('s3://media/photos/june/').waitFor();
    await dialog.getByText('No sub-folders. Files go here.').waitFor();
    await shot(page, 'quick-upload-custom-en-light');
    // Back to the bucket's top through the path bar.
    await dialog.getByRole('button', { name: 'media' }).click();
    await dialog.getByText('s3://media/').waitFor();
    await dialog.getByText('reports', { exact: true }).click();
    await dialog.getByRole('button', { name: 'Upload' }).click();
    await page.getByText('1 file queued', { exact: true }).waitFor();
    expect(host.callsOf('submit_quick_upload')[1]?.args).toMatchObject({
      requestId: 'r2',
      profileId: 'p1',
      bucket: 'media',
      prefix: 'reports/',
      pin: true,
    });
    await dialog.waitFor({ state: 'detached' });
    await page.close();
  });

  it('keeps a failed request, lists long requests in part and cancels on close', async () => {
    const many = Array.from({ length: 120 }, (_, i) => [`/data/file-${i}.bin`, false] as [string, boolean]);
    const backEnd = quickUploadBackEnd({ requests: [request('big', many)] });
    backEnd.handlers.submit_quick_upload = () => {
      throw 'Configuration error: There are no files to upload';
    };
    const { page, host, emit } = await openApp(served.context, backEnd.handlers, { language: 'vi', theme: 'dark' });
    await page.goto(`${served.origin}/`);
    const dialog = page.getByRole('dialog');
    await dialog.getByText('file-49.bin').waitFor();
    expect(await dialog.getByText('file-50.bin').count()).toBe(0);
    await shot(page, 'quick-upload-custom-vi-dark');
    await dialog.getByRole('button', { name: 'Tải lên', exact: true }).click();
    await dialog.getByText('Configuration error: There are no files to upload').waitFor();

    // A launch queued to a pin elsewhere shows its toast.
    await emit('quick-upload-queued', { count: 2, profile_id: 'p1', bucket: 'media', prefix: 'in/' });
    await page.getByText('Đã xếp 2 tệp vào hàng đợi').waitFor();

    // Pressed in the dialog: the upload's button, disabled while it ran, let go of the focus, which
    // the dialog's focus trap takes back only at its next check (every 50 ms); a key pressed on
    // the bare page meanwhile closes nothing (about one run in seven failed so).
    await dialog.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(host.callsOf('cancel_quick_upload')[0]?.args).toMatchObject({ requestId: 'big' });
    await page.close();
  });

  it('asks for a profile first when there is none, and opens when a request arrives', async () => {
    const backEnd = quickUploadBackEnd({ requests: [], withProfiles: false });
    const { page, host, emit } = await openApp(served.context, backEnd.handlers);
    await page.goto(`${served.origin}/`);
    await page.getByRole('button', { name: 'Go in' }).click();
    const r = request('lonely', [['/tmp/x', false]]);
    backEnd.state.requests.push(r);
    await emit('quick-upload-request', r);
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Add a profile first, then try again.').waitFor();
    expect(await dialog.getByRole('button', { name: 'Upload' }).isDisabled()).toBe(true);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(host.callsOf('cancel_quick_upload')).toHaveLength(1);
    await page.close();
  });
});
