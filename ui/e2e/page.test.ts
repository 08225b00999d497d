import { describe, expect, it } from 'vitest';
import type { TransferUpdate } from '../src/ipc/records';
import { makeJob, makeProfile, memoryBackEnd } from '../tests/support/fakeHost';
import { STATUS_BAR_HEIGHT } from '../src/common/constants';
import { openApp, servedApp, shot, transferEvents } from './harness';

const served = servedApp();

const minio = () =>
  makeProfile({
    id: 'p-minio',
    name: 'Office MinIO',
    credential_type: { type: 'CustomEndpoint', endpoint_url: 'http://127.0.0.1:9000', access_key_id: 'AKIAOFFICE' },
  });

describe('the page with a fake host', () => {
  it('welcomes a new user and shows the layout to one who has a profile', async () => {
    const first = await openApp(served.context, memoryBackEnd().handlers);
    await first.page.goto(`${served.origin}/index.html`);
    await first.page.getByText('How do you want to start?').waitFor();
    await first.page.getByRole('button', { name: 'Go in' }).click();
    await first.page.getByText('Transfer queue').waitFor();
    expect(first.page.url()).toBe(`${served.origin}/`);
    await first.page.close();

    const returning = await openApp(served.context, memoryBackEnd({ profiles: [minio()], active: 'p-minio' }).handlers);
    await returning.page.goto(`${served.origin}/index.html`);
    await returning.page.getByRole('button', { name: 'Office MinIO' }).waitFor();
    expect(await returning.page.getByText('How do you want to start?').count()).toBe(0);
    const stored = await returning.page.evaluate(() => JSON.parse(localStorage.getItem('ambrel-data-account') ?? '{}'));
    expect(stored.state.welcomeDone).toBe(true);
    await returning.page.close();
  });

  it('adds, edits, switches and deletes profiles', async () => {
    const backEnd = memoryBackEnd();
    const { page, host } = await openApp(served.context, backEnd.handlers);
    await page.goto(`${served.origin}/`);
    // The side bar's item and the connect screen's button open the same dialog.
    await page.getByRole('button', { name: 'Connect with S3 keys' }).first().click();
    await page.getByRole('button', { name: 'Create profile' }).click();

    const name = page.getByLabel('Profile name');
    await name.fill('<b>Local</b> MinIO');
    await page.getByLabel('Storage provider').click();
    await page.getByRole('option', { name: 'Other S3-compatible service (enter the endpoint)' }).click();
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByText('Enter the endpoint of the storage service.').waitFor();
    await page.getByLabel('Endpoint URL').fill('http://127.0.0.1:9000');
    await page.getByText('This endpoint uses HTTP').waitFor();
    await page.getByLabel('Access key ID').fill('AKIALOCAL');
    await page.getByLabel('Secret access key').fill('local-secret');
    await page.getByRole('button', { name: 'Test connection' }).click();
    await page.getByText('Connection OK').waitFor();
    await shot(page, 'profile-dialog-en-light');
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByText('Saved profiles').waitFor();
    // Text from the back end stays text.
    await page.getByText('<b>Local</b> MinIO').first().waitFor();
    expect(await page.locator('b', { hasText: 'Local' }).count()).toBe(0);
    const added = backEnd.state.profiles[0];
    expect(added?.credential_type).toMatchObject({
      type: 'CustomEndpoint',
      endpoint_url: 'http://127.0.0.1:9000',
      access_key_id: 'AKIALOCAL',
      secret_access_key: 'local-secret',
    });
    expect(backEnd.state.active).toBe(added?.id);

    await page.getByRole('button', { name: 'Settings' }).first().click();
    await page.getByLabel('Region').fill('eu-west-1');
    await page.getByRole('button', { name: 'Save profile' }).click();
    await page.getByText('Saved profiles').waitFor();
    expect(backEnd.state.profiles[0]?.region).toBe('eu-west-1');

    await page.getByRole('button', { name: 'Add another profile' }).click();
    await name.fill('Second');
    await page.getByLabel('Access key ID').fill('AKIASECOND');
    await page.getByLabel('Secret access key').fill('second-secret');
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByText('Saved profiles').waitFor();
    await page.getByRole('button', { name: 'Close', exact: true }).click();

    await page.getByRole('button', { name: '<b>Local</b> MinIO' }).click();
    await page.getByRole('menuitem', { name: /^Second/ }).click();
    await page.getByRole('button', { name: 'Second' }).waitFor();
    expect(backEnd.state.active).toBe(backEnd.state.profiles[1]?.id);
    expect(host.callsOf('refresh_s3_client').length).toBeGreaterThan(0);

    await page.getByRole('button', { name: 'Second' }).click();
    await page.getByRole('menuitem', { name: 'Manage Profiles' }).click();
    await page.getByRole('button', { name: 'Delete' }).first().click();
    await page.getByText('Profile "<b>Local</b> MinIO" deleted.').waitFor();
    expect(backEnd.state.profiles.map((p) => p.name)).toEqual(['Second']);
    await page.close();
  });

  it('brings the explanation of a failed connection test into view beside its chip', async () => {
    const backEnd = memoryBackEnd();
    backEnd.handlers.test_connection = () => ({
      success: false,
      message: 'The server at 127.0.0.1:9000 could not be reached.',
      region: null,
      bucket_count: null,
    });
    const { page } = await openApp(served.context, backEnd.handlers);
    await page.setViewportSize({ width: 1024, height: 600 });
    await page.goto(`${served.origin}/`);
    await page.getByRole('button', { name: 'Connect with S3 keys' }).first().click();
    await page.getByRole('button', { name: 'Create profile' }).click();
    await page.getByLabel('Storage provider').click();
    await page.getByRole('option', { name: 'Other S3-compatible service (enter the endpoint)' }).click();
    await page.getByLabel('Endpoint URL').fill('http://127.0.0.1:9000');
    await page.getByRole('button', { name: 'Test connection' }).click();
    const explanation = page.getByText('The server at 127.0.0.1:9000 could not be reached.');
    await explanation.waitFor();
    // Inside the dialog's scrolled area, not below it.
    await expect
      .poll(() =>
        explanation.evaluate((node) => {
          const area = node.closest('.MuiDialogContent-root')?.getBoundingClientRect();
          const box = node.getBoundingClientRect();
          return !!area && box.top >= area.top && box.bottom <= area.bottom;
        }),
      )
      .toBe(true);
    await shot(page, 'profile-dialog-test-failed-en-light');
    await page.close();
  });

  it('shows a refused command in the dialog that made it', async () => {
    const backEnd = memoryBackEnd({ profiles: [minio()], active: 'p-minio' });
    backEnd.handlers.add_profile = () => Promise.reject('Profile already exists: Office MinIO');
    const { page } = await openApp(served.context, backEnd.handlers);
    await page.goto(`${served.origin}/`);
    await page.getByRole('button', { name: 'Office MinIO' }).click();
    await page.getByRole('menuitem', { name: 'Manage Profiles' }).click();
    await page.getByRole('button', { name: 'Add another profile' }).click();
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByText('Profile already exists: Office MinIO').waitFor();
    expect(await page.getByRole('button', { name: 'Connect', exact: true }).isEnabled()).toBe(true);
    await page.close();
  });

  it('follows transfer events in the panel and the pages', async () => {
    const backEnd = memoryBackEnd({ profiles: [minio()], active: 'p-minio' });
    const { page, emit } = await openApp(served.context, backEnd.handlers);
    const events = transferEvents(backEnd, emit);
    const panel = page.locator('[data-component="TransferPanel"]');
    await page.goto(`${served.origin}/uploads`);
    await page.getByText('No uploads yet').waitFor();

    const jobs = Array.from({ length: 20 }, (_, i) =>
      makeJob({ id: `job-${i}`, profile_id: 'p-minio', key: `reports/file-${i}.csv`, total_bytes: 4 * 1024 * 1024, created_at: Date.now() + i }),
    );
    for (const job of jobs) await events.added(job);
    await panel.getByText('20 active').waitFor();
    // On the uploads page the panel keeps to its header, leaving the page its rows, until it is opened there.
    expect(await panel.getByTestId('transfer-row').count()).toBe(0);
    await panel.getByRole('button', { name: 'Expand transfers' }).click();
    for (let round = 1; round <= 8; round++) {
      for (const job of jobs) {
        const update: TransferUpdate = {
          job_id: job.id,
          status: 'InProgress',
          processed_bytes: (job.total_bytes * round) / 8,
          total_bytes: job.total_bytes,
          bytes_per_second: 512 * 1024,
          phase: null,
          finished_at: null,
        };
        await events.updated(update);
      }
      // Each round is drawn ("512.0 KB/s · 13%") before the next goes out; with every byte sent and
      // the job still running, the upload is being completed.
      await panel.getByText(round < 8 ? `· ${Math.round((100 * round) / 8)}%` : 'Finishing…').first().waitFor();
    }
    await page.locator('main').getByText('Finishing…').first().waitFor();
    for (const job of jobs) {
      await events.updated({
        job_id: job.id,
        status: 'Completed',
        processed_bytes: job.total_bytes,
        total_bytes: job.total_bytes,
        bytes_per_second: 0,
        finished_at: Date.now(),
      });
    }
    await panel.getByText('20 finished').waitFor();
    await page.getByText('20 total uploads').waitFor();
    await page.getByText('4.0 MB').first().waitFor();
    await shot(page, 'uploads-en-light');
    await panel.getByRole('button', { name: 'Clear finished' }).click();
    await page.getByText('No uploads yet').waitFor();
    await page.close();
  }, 180_000); // 180 events, one page round trip each: slow on a loaded machine

  it('keeps the transfer panel clear of the page, says when an upload is finishing, and stays hidden once hidden', async () => {
    const backEnd = memoryBackEnd({ profiles: [minio()], active: 'p-minio' });
    const { page, emit } = await openApp(served.context, backEnd.handlers);
    const events = transferEvents(backEnd, emit);
    const panel = page.locator('[data-component="TransferPanel"]');
    // What the page area leaves free above the status bar.
    const pageRoom = () =>
      page.locator('main').evaluate((main, bar) => Math.round(window.innerHeight - main.getBoundingClientRect().bottom - bar), STATUS_BAR_HEIGHT);
    await page.goto(`${served.origin}/settings`);
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    expect(await pageRoom()).toBe(0);

    const job = makeJob({ id: 'big', profile_id: 'p-minio', key: 'video/holiday.mp4', total_bytes: 300 * 1024 * 1024 });
    await events.added(job);
    await panel.getByText('1 active').waitFor();
    // The page area ends left of the panel, keeping its height: nothing on the page is under it.
    const panelLeft = await panel.evaluate((node) => node.getBoundingClientRect().left);
    await expect.poll(() => page.locator('main').evaluate((main) => main.getBoundingClientRect().right)).toBeLessThanOrEqual(panelLeft);
    expect(await pageRoom()).toBe(0);

    // Every part is sent while the upload is still being completed on the server.
    await events.updated({
      job_id: job.id,
      status: 'InProgress',
      processed_bytes: job.total_bytes,
      total_bytes: job.total_bytes,
      bytes_per_second: 0,
      phase: null,
      finished_at: null,
    });
    await panel.getByText('Finishing…').waitFor();
    expect(await panel.getByText('100%').count()).toBe(0);

    await panel.getByRole('button', { name: 'Hide transfers' }).click();
    await panel.waitFor({ state: 'detached' });
    await expect.poll(pageRoom).toBe(0);
    await page.reload();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await expect.poll(() => backEnd.state.jobs.length).toBe(1);
    // The list came back with the page; the user's choice came back too.
    await page.getByRole('button', { name: 'Office MinIO' }).first().waitFor();
    expect(await panel.count()).toBe(0);
    await events.added(makeJob({ id: 'next', profile_id: 'p-minio', key: 'video/next.mp4' }));
    await panel.getByText('2 active').waitFor();
    await page.close();
  });

  it('keeps settings across a reload and sends them to the back end', async () => {
    const backEnd = memoryBackEnd({ profiles: [minio()], active: 'p-minio' });
    backEnd.handlers.set_transfer_part_concurrency = () => Promise.reject('Parts must be between 1 and 16');
    const { page } = await openApp(served.context, backEnd.handlers);
    await page.goto(`${served.origin}/settings?view=advanced`);
    const limit = page.getByLabel('Limit (KiB/s)');
    await limit.fill('63');
    expect(await page.getByRole('button', { name: 'Apply' }).isDisabled()).toBe(true);
    await limit.fill('100');
    await page.getByRole('button', { name: 'Apply' }).click();
    await page.getByText('Bandwidth limit saved').waitFor();
    expect(backEnd.state.settings.bytesPerSecond).toBe(102_400);
    await page.getByLabel('Default Region').fill('eu-central-1');
    await page.getByRole('slider', { name: 'Parts per large file' }).focus();
    await page.keyboard.press('ArrowRight');
    await page.getByText('Could not update parts per file').waitFor();
    await shot(page, 'settings-advanced-en-light');

    await page.reload();
    await page.getByLabel('Limit (KiB/s)').waitFor();
    expect(await page.getByLabel('Limit (KiB/s)').inputValue()).toBe('100');
    expect(await page.getByLabel('Default Region').inputValue()).toBe('eu-central-1');
    expect(await page.getByRole('slider', { name: 'Parts per large file' }).getAttribute('aria-valuenow')).toBe('4');
    expect(backEnd.state.settings.bytesPerSecond).toBe(102_400);
    await page.close();
  });

  it('switches the language and tells the back end', async () => {
    const backEnd = memoryBackEnd({ profiles: [minio()], active: 'p-minio' });
    const { page } = await openApp(served.context, backEnd.handlers);
    await page.goto(`${served.origin}/settings`);
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await page.getByRole('button', { name: 'VI' }).click();
    await page.getByRole('heading', { name: 'Cài đặt' }).waitFor();
    await page.getByText('Hàng đợi truyền').waitFor();
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe('vi');
    await expect.poll(() => backEnd.state.language).toBe('vi');
    await page.getByRole('button', { name: 'EN' }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await page.close();
  });

  it('draws the main screens in both languages and themes', async () => {
    for (const language of ['en', 'vi'] as const) {
      for (const theme of ['light', 'dark'] as const) {
        const suffix = `${language}-${theme}`;
        const fresh = await openApp(served.context, memoryBackEnd().handlers, { language, theme });
        await fresh.page.goto(`${served.origin}/`);
        await fresh.page.locator('[data-component="Welcome"]').waitFor();
        await shot(fresh.page, `welcome-${suffix}`);
        await fresh.page.close();

        const backEnd = memoryBackEnd({
          profiles: [minio()],
          active: 'p-minio',
          jobs: [
            makeJob({ id: 'a', profile_id: 'p-minio', key: 'photos/2024/trip.jpeg', status: 'InProgress', processed_bytes: 600, bytes_per_second: 1536 }),
            makeJob({ id: 'b', profile_id: 'p-minio', transfer_type: 'Download', key: 'backups/db.sql.gz', status: 'Completed', processed_bytes: 1000, finished_at: 1_700_000_061_500 }),
            makeJob({ id: 'c', profile_id: 'p-minio', key: 'notes.txt', status: { Failed: 'S3 error: AccessDenied' }, finished_at: 1_700_000_001_000 }),
          ],
        });
        const app = await openApp(served.context, backEnd.handlers, { language, theme, storage: { 'ambrel-data-account': { state: { welcomeDone: true }, version: 0 } } });
        for (const route of ['downloads', 'uploads', 'settings', 'settings?view=advanced']) {
          await app.page.goto(`${served.origin}/${route}`);
          await app.page.locator('[data-component="TransfersPage"], [data-component="SettingsPage"]').waitFor();
          await shot(app.page, `${route.replace('?view=', '-')}-${suffix}`);
        }
        await app.page.close();
      }
    }
  }, 300_000);
});
