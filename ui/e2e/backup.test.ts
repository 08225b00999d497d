/** The backup and recovery page in Chromium against the fake back end. */
import { describe, expect, it } from 'vitest';
import type { Connection, ImageSource, KeyFileSummary, MachineReport, Repository, SyncJob } from '../src/ipc/backupRecords';
import { translate } from '../src/i18n/translate';
import { makeProfile, memoryBackEnd } from '../tests/support/fakeHost';
import { backupBackEnd, blankState, guardReport, NOW, runRecord, type BackupStart } from '../tests/support/fakeBackup';
import { plan, target } from '../tests/support/backupFixtures';
import { openApp, servedApp, shot, type PageOptions } from './harness';

const served = servedApp();
const HOSTILE = '<img src=x onerror="window.__pwned=1">Payroll';

async function openBackup(start: BackupStart = {}, options: PageOptions = {}) {
  const memory = memoryBackEnd({ profiles: [makeProfile({ id: 'p1', name: 'Office' })], active: 'p1' });
  const backup = backupBackEnd(start);
  const app = await openApp(served.context, { ...memory.handlers, ...backup.handlers }, options);
  await app.page.goto(`${served.origin}/sync`);
  await app.page.getByRole('heading', { name: translate(options.language ?? 'en', 'Backup & recovery') }).waitFor();
  const changed = () => app.emit('sync-changed', null);
  return { ...app, backup, changed };
}

function docsPlan(fields: Partial<SyncJob> = {}): SyncJob {
  const destination = target({ id: 't1', destination: { kind: 'storage', profile_id: 'p1', bucket: 'backups', prefix: 'docs/' } });
  return {
    id: 'plan-docs',
    spec: {
      name: 'Docs',
      source: { kind: 'local', path: '/home/me/Docs' },
      targets: [destination],
      include: [],
      exclude: ['*.tmp'],
      guard: { max_changed_percent: 20, max_changed_files: 500 },
      data_kind: 'business_data',
      before_command: '',
      use_vss: false,
    },
    enabled: true,
    created_at: NOW() - 86_400,
    targets: [{ ...blankState('t1'), last_success_at: NOW() - 3_600 }],
    running: [],
    has_source_secret: false,
    ...fields,
  };
}

/** A virtual machine of a KVM host reached through the connection `connectionId`. */
function kvmSource(connectionId: string): ImageSource {
  return {
    kind: 'image',
    platform: 'kvm',
    connection_id: connectionId,
    temp_dir: '/var/tmp/ambrel-data',
    sudo: true,
    snapshot_size: '10G',
    tls_insecure: false,
    auth_url: '',
    credential_id: '',
    region: '',
    collector_id: '',
    machines: ['erp-db01'],
    exclude: [],
  };
}

describe('backup plans', () => {
  it('creates a plan, then edits it', async () => {
    const { page, host } = await openBackup({ folders: { 'backups/': ['backups/docs/', 'backups/.ambrel-archive/'] } });
    await page.getByText('No backup plans yet').waitFor();
    await page.getByRole('button', { name: 'New plan' }).first().click();
    const editor = page.getByRole('dialog');
    await editor.getByText('New backup plan').waitFor();
    // The blocker names the first problem and keeps "Create plan" disabled.
    await editor.getByRole('button', { name: 'Give the plan a name.' }).waitFor();
    expect(await editor.getByRole('button', { name: 'Create plan' }).isDisabled()).toBe(true);
    await editor.getByLabel('Plan name').fill('Docs');
    await editor.getByRole('button', { name: 'Choose the folder to back up.' }).waitFor();
    host.dialogAnswers.open.push('/home/me/Docs');
    await editor.getByRole('button', { name: 'Choose folder' }).first().click();
    await editor.getByText('/home/me/Docs').waitFor();
    // The storage destination takes the first bucket; the archive folder is hidden.
    await editor.getByText('docs', { exact: true }).waitFor();
    expect(await editor.getByText('.ambrel-archive').count()).toBe(0);
    await editor.getByText('docs', { exact: true }).click();
    await shot(page, 'backup-editor-new-en-light');
    await editor.getByRole('button', { name: 'Create plan' }).click();
    await page.getByText('Docs saved').waitFor();
    const saved = host.callsOf('sync_save_job')[0]?.args as { id: string | null; spec: SyncJob['spec']; sourceSecret: string | null };
    expect(saved.id).toBeNull();
    expect(saved.sourceSecret).toBeNull();
    expect(saved.spec).toMatchObject({
      name: 'Docs',
      source: { kind: 'local', path: '/home/me/Docs' },
      exclude: ['*.tmp', '~$*', '.DS_Store', 'Thumbs.db', 'desktop.ini'],
    });
    expect(saved.spec.targets[0]).toMatchObject({
      destination: { kind: 'storage', profile_id: 'p1', bucket: 'backups', prefix: 'docs/' },
      schedule: { kind: 'daily', hour: 2, minute: 0 },
      dated_folders: true,
      keep: 7,
    });
    const card = page.locator('[data-plan]');
    await card.getByText('Daily at 02:00').waitFor();
    await card.getByText('Not run yet.').waitFor();

    await card.getByRole('button', { name: 'Edit' }).click();
    await editor.getByText('Edit Docs').waitFor();
    await editor.getByLabel('Plan name').fill('Documents');
    await editor.getByRole('button', { name: 'Add destination' }).click();
    await editor.getByRole('button', { name: 'Destination 2: Choose the folder on this computer.' }).waitFor();
    await editor.getByRole('button', { name: 'Remove destination 2' }).click();
    await editor.getByRole('button', { name: 'Save changes' }).click();
    await page.getByText('Documents saved').waitFor();
    const edited = host.callsOf('sync_save_job')[1]?.args as { id: string; spec: SyncJob['spec'] };
    expect(edited.id).toBe('plan-2');
    expect(edited.spec.targets).toHaveLength(1);
    expect(edited.spec.targets[0]?.id).toBe('target-1');
    await page.close();
  });

  it('moves its relative times on by themselves, and explains a missing mark of the 3-2-1 table', async () => {
    const { page } = await openBackup({ plans: [docsPlan()] });
    // The page's timers run on a clock the test moves.
    await page.clock.install();
    await page.reload();
    const table = page.getByRole('table', { name: '3-2-1 status' });
    await table.getByText('1 hour ago').waitFor();
    await page.clock.fastForward('31:00');
    await table.getByText('2 hours ago').waitFor();

    await table.getByLabel('Second copy: no').hover();
    await page.getByRole('tooltip').getByText('No other plan or destination keeps this data in another place yet').waitFor();
    await table.getByLabel('Recent: yes').hover();
    await page.getByRole('tooltip').getByText('Backed up recently').waitFor();
    // The clock belongs to the browser context the file's pages share: give the next pages real time.
    await page.clock.setSystemTime(Date.now());
    await page.close();
  });

  it('runs, follows progress, cancels, and approves a blocked destination after review', async () => {
    const blocked = docsPlan({
      id: 'plan-pay',
      spec: { ...docsPlan().spec, name: HOSTILE },
      targets: [{ ...blankState('t1'), last_success_at: NOW() - 300_000, blocked: { at: NOW() - 600, report: guardReport() } }],
    });
    const { page, host, emit, changed, backup } = await openBackup({
      plans: [docsPlan(), blocked],
      protection: { 'p1/backups': { bucket: 'backups', versioning: 'Enabled', object_lock: false } },
    });
    // Names from plans are text, never markup.
    await page.getByText(HOSTILE).first().waitFor();
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await page.getByText('3-2-1 status').waitFor();
    await page.getByLabel('Old versions: yes').first().waitFor();

    const docs = page.locator('[data-plan="plan-docs"]');
    await docs.getByRole('button', { name: 'Run now' }).click();
    await page.getByText('Docs: started').waitFor();
    expect(host.callsOf('sync_run_job')[0]?.args).toMatchObject({ id: 'plan-docs', targetId: 't1' });
    await docs.getByText('Running', { exact: true }).waitFor();
    // Before its first progress report the run says it waits for its turn.
    await docs.getByText('Waiting to start.').waitFor();
    const runId = backup.state.history[0]!.id;
    await emit('sync-progress', { run_id: runId, phase: 'Copying', bytes: 512, total_bytes: 1024, transfers: 3, total_transfers: 10, speed: 2048 });
    await docs.getByText('Copying · 512 B of 1.0 KB · 3 of 10 files · 2.0 KB/s').waitFor();
    await shot(page, 'backup-running-en-light');
    await docs.getByRole('button', { name: 'Cancel run', exact: true }).click();
    await expect.poll(() => host.callsOf('sync_cancel_run')[0]?.args.id).toBe('plan-docs/t1');
    await docs.getByRole('button', { name: 'Run now' }).waitFor();

    const pay = page.locator('[data-plan="plan-pay"]');
    await pay.getByText(/Stopped by the ransomware guard 10 minutes ago/).waitFor();
    await pay.getByText('Overdue').waitFor();
    await pay.getByRole('button', { name: 'Review' }).click();
    const review = page.getByRole('dialog');
    await review.getByText(`Stopped: ${HOSTILE}`).waitFor();
    await review.getByText('412 files would be replaced (38%), above the limit of 20%.').waitFor();
    await review.getByText('READ_ME_TO_DECRYPT.txt', { exact: false }).waitFor();
    const proceed = review.getByRole('button', { name: 'Continue with these changes' });
    expect(await proceed.isDisabled()).toBe(true);
    await review.getByLabel('I checked these files and the changes are ours.').check();
    await shot(page, 'backup-review-en-light');
    // A refusal stays in the dialog, which can still be left.
    const approve = backup.handlers.sync_approve_blocked!;
    backup.handlers.sync_approve_blocked = () => {
      throw 'The plan changed meanwhile. Refresh the list.';
    };
    Object.assign(host.handlers, { sync_approve_blocked: backup.handlers.sync_approve_blocked });
    await proceed.click();
    await review.getByText('The plan changed meanwhile. Refresh the list.').waitFor();
    expect(await review.getByRole('button', { name: 'Keep it stopped' }).isEnabled()).toBe(true);
    Object.assign(host.handlers, { sync_approve_blocked: approve });
    await proceed.click();
    await page.getByText('Continuing the run').waitFor();
    expect(host.callsOf('sync_approve_blocked').at(-1)?.args).toMatchObject({ id: 'plan-pay', targetId: 't1' });
    await changed();
    await pay.getByText('Running', { exact: true }).waitFor();
    await page.close();
  });
});

describe('restores and key files', () => {
  const repository: Repository = {
    id: 'repo-1',
    name: 'Docs/USB: 1',
    place: { kind: 'local', path: '/media/usb/docs' },
    format: 'snapshots',
    fingerprint: 'AB12-CD34-EF56',
    key_saved_at: null,
    imported: false,
    has_key: true,
    plans: ['Docs'],
  };

  it('restores from object storage and from an encrypted backup', async () => {
    const { page, host } = await openBackup({
      repositories: [repository],
      snapshots: {
        'repo-1': [
          { id: 'f00dfeed', short_id: 'f00dfeed', time: '2026-12-01T02:00:00Z', hostname: 'office-pc', paths: ['/home/me/Docs'], summary: { total_files_processed: 12, total_bytes_processed: 2048 } },
        ],
      },
    });
    await page.getByRole('button', { name: 'Restore', exact: true }).first().click();
    await page.getByRole('button', { name: 'Restore or download' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Restore or download from object storage').waitFor();
    host.dialogAnswers.open.push('/media/usb/restore');
    await dialog.getByRole('button', { name: 'Choose folder' }).click();
    await dialog.getByText('/media/usb/restore').waitFor();
    await dialog.getByLabel('The files as they were at a point in time (before ransomware or a mistake)').check();
    await dialog.getByRole('button', { name: 'Start' }).click();
    // The back end's refusal stays in the dialog, which can be closed again.
    await dialog.getByText('Folder /media/usb/restore is not available. Connect the drive or choose another folder.').waitFor();
    expect(await dialog.getByRole('button', { name: 'Cancel' }).isEnabled()).toBe(true);
    const request = host.callsOf('sync_restore')[0]?.args.request as { profile_id: string; bucket: string; at: string; target: unknown };
    expect(request).toMatchObject({ profile_id: 'p1', bucket: 'backups', prefix: '', target: { kind: 'local', path: '/media/usb/restore' } });
    expect(Date.now() - Date.parse(request.at)).toBeGreaterThan(86_000_000);
    host.dialogAnswers.open.push('/home/me/restore');
    await dialog.getByRole('button', { name: 'Choose folder' }).click();
    await dialog.getByRole('button', { name: 'Start' }).click();
    await page.getByText('Restore started. Follow it here and in History.').waitFor();
    // The restore runs without a plan: it shows above every tab with its own Cancel.
    const standalone = page.locator('[data-standalone]');
    await standalone.getByText('Restore backups/').waitFor();
    await standalone.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => host.callsOf('sync_cancel_run')[0]?.args.id).toBe('restore-1');
    await standalone.waitFor({ state: 'detached' });

    await page.locator('[data-repository="repo-1"]').getByRole('button', { name: 'Restore' }).click();
    const encrypted = page.getByRole('dialog');
    await encrypted.getByText('Restore an encrypted backup').waitFor();
    await encrypted.getByText(/f00dfeed$/).waitFor();
    await encrypted.getByText('office-pc · /home/me/Docs · 12 files · 2.0 KB').waitFor();
    host.dialogAnswers.open.push('/home/me/empty');
    await encrypted.getByRole('button', { name: 'Choose folder' }).click();
    await encrypted.getByRole('button', { name: 'Restore', exact: true }).click();
    await page.getByText('Restore started. Follow it here and in History.').first().waitFor();
    expect(host.callsOf('backup_restore_snapshot')[0]?.args.request).toEqual({
      repository_id: 'repo-1',
      snapshot_id: 'f00dfeed',
      root: '/home/me/Docs',
      target: '/home/me/empty',
    });
    await page.close();
  });

  it('drops a refusal about the folder once another is chosen, and shows the restore in History past an old plan filter', async () => {
    const { page, host } = await openBackup({
      plans: [docsPlan()],
      repositories: [repository],
      snapshots: { 'repo-1': [{ id: 'f00dfeed', short_id: 'f00dfeed', time: '2026-12-01T02:00:00Z', hostname: 'office-pc', paths: ['/home/me/Docs'], summary: null }] },
    });
    const restore = host.handlers.backup_restore_snapshot!;
    const notEmpty = 'Choose an empty folder: /home/me holds files. Nothing was restored.';
    host.handlers.backup_restore_snapshot = (args) => {
      if (args.request.target !== '/home/me/empty') throw notEmpty;
      return restore(args);
    };
    // An earlier look at one plan's history leaves its filter set.
    await page.locator('[data-plan="plan-docs"]').getByRole('button', { name: 'History' }).click();
    await page.getByText('Plan: Docs').waitFor();

    await page.getByRole('tab', { name: 'Restore' }).click();
    await page.locator('[data-repository="repo-1"]').getByRole('button', { name: 'Restore' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText(/f00dfeed$/).waitFor();
    host.dialogAnswers.open.push('/home/me');
    await dialog.getByRole('button', { name: 'Choose folder' }).click();
    await dialog.getByRole('button', { name: 'Restore', exact: true }).click();
    await dialog.getByText(notEmpty).waitFor();
    host.dialogAnswers.open.push('/home/me/empty');
    await dialog.getByRole('button', { name: 'Choose folder' }).click();
    await dialog.getByText('/home/me/empty').waitFor();
    expect(await dialog.getByText(notEmpty).count()).toBe(0);
    await dialog.getByRole('button', { name: 'Restore', exact: true }).click();
    await page.getByText('Restore started. Follow it here and in History.').first().waitFor();

    await page.getByRole('tab', { name: 'History' }).click();
    await page.locator('[data-run]').getByText('Restore f00dfeed').waitFor();
    expect(await page.getByText('Plan: Docs').count()).toBe(0);
    await page.close();
  });

  it('saves a key file and imports one on another computer', async () => {
    const keyFile: KeyFileSummary = {
      kind: 'storage',
      name: 'Accounting',
      format: 'snapshots',
      plain_folder_names: false,
      bucket: 'backups',
      prefix: 'acct/',
      server: '',
      path: '',
      endpoint: 'https://s3.ambrel.cloud',
      fingerprint: '0011-2233-4455',
      created_at: '2026-11-30T10:00:00Z',
    };
    const { page, host, backup } = await openBackup({
      plans: [docsPlan({ spec: { ...docsPlan().spec, targets: [target({ id: 't1', engine: 'encrypted', destination: repository.place })] } })],
      repositories: [repository],
      keyFiles: { '/home/me/Accounting.ambrelkey': keyFile },
    });
    // The encrypted destination warns until its key file is saved.
    const warning = page.getByText('Save the key file of this encrypted backup and keep it offline.', { exact: false });
    await warning.waitFor();
    host.dialogAnswers.save.push('/media/usb/Ambervault - Docs-USB- 1.ambrelkey');
    await page.locator('[data-plan]').getByRole('button', { name: 'Save key file' }).click();
    await page.getByText('Key file saved. Keep it offline, apart from this computer.').waitFor();
    expect(host.dialogs.at(-1)).toMatchObject({ kind: 'save', options: { defaultPath: 'Ambervault - Docs-USB- 1.ambrelkey', filters: [{ extensions: ['ambrelkey'] }] } });
    expect(backup.state.keysSaved).toEqual([{ repositoryId: 'repo-1', path: '/media/usb/Ambervault - Docs-USB- 1.ambrelkey' }]);
    await warning.waitFor({ state: 'detached' });

    await page.getByRole('tab', { name: 'Restore' }).click();
    await page.getByText(/^Key file saved .*\(.*\)\.$/).waitFor();
    await page.getByRole('button', { name: 'Import key file' }).click();
    const dialog = page.getByRole('dialog');
    host.dialogAnswers.open.push('/home/me/Accounting.ambrelkey');
    await dialog.getByRole('button', { name: 'Choose key file…' }).click();
    await dialog.getByText('Accounting · Encrypted snapshots').waitFor();
    await dialog.getByText('backups/acct/').waitFor();
    await dialog.getByText('0011-2233-4455').waitFor();
    expect(await dialog.getByText('The backup is now').count()).toBe(0);
    await shot(page, 'backup-key-import-en-light');
    await dialog.getByRole('button', { name: 'Open the backup' }).click();
    await page.getByText('Accounting can now be restored on this computer').waitFor();
    expect(host.callsOf('backup_import_key_file')[0]?.args).toEqual({
      path: '/home/me/Accounting.ambrelkey',
      place: { kind: 'storage', profile_id: 'p1', bucket: 'backups', prefix: 'acct/' },
      expectedProfileId: 'p1',
    });
    await page.getByText('Encrypted backups on this computer (2)').waitFor();
    await page.close();
  });

  it('says so before removing a key that was never saved to a key file', async () => {
    const unsaved: Repository = { ...repository, plans: [] };
    const saved: Repository = { ...repository, id: 'repo-2', name: 'Photos', plans: [], key_saved_at: NOW() - 3_600 };
    const { page, host } = await openBackup({ repositories: [unsaved, saved] });
    await page.getByRole('tab', { name: 'Restore' }).click();
    const never = 'Its key was never saved to a key file: once it is removed, nobody can open this backup again. Save the key file first.';
    const dialog = page.getByRole('dialog');
    await page.locator('[data-repository="repo-1"]').getByRole('button', { name: 'Remove from this computer' }).click();
    await dialog.getByText(never, { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Keep' }).click();
    await dialog.waitFor({ state: 'detached' });

    await page.locator('[data-repository="repo-2"]').getByRole('button', { name: 'Remove from this computer' }).click();
    await dialog.getByText('Photos stays in object storage', { exact: false }).waitFor();
    expect(await dialog.getByText(never, { exact: false }).count()).toBe(0);
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await expect.poll(() => host.callsOf('backup_forget_repository').map((call) => call.args.id)).toEqual(['repo-2']);
    await page.close();
  });
});

describe('central reports', () => {
  it('turns reporting on, loads the overview and exports it as CSV', async () => {
    const old = NOW() - 3 * 86_400;
    const machines: MachineReport[] = [
      {
        machine_id: 'm-1',
        machine_name: '<b>FRONT-DESK</b>',
        published_at: old,
        os: 'Windows 11',
        app_version: '1.2.0',
        plans: [
          {
            id: 'p',
            name: '=HYPERLINK("http://evil")',
            data_kind: 'business_data',
            engine: 'files',
            source: 'C:\\Data',
            destination: '',
            bucket: 'backups',
            prefix: 'front/',
            enabled: true,
            blocked: true,
            schedule: { kind: 'daily', hour: 2, minute: 0 },
            created_at: old,
            last_status: 'failed',
            last_success_at: null,
            second_copy: false,
            key_saved: false,
          },
        ],
      },
    ];
    const { page, host, backup } = await openBackup({ machines, folders: { 'reports/': [] } });
    await page.getByRole('tab', { name: 'Central reports' }).click();
    const turnOn = page.getByRole('button', { name: 'Turn on central reports' });
    await turnOn.waitFor();
    await expect.poll(() => turnOn.isEnabled()).toBe(true);
    await page.getByLabel('This computer in the reports').fill('Reception');
    await turnOn.click();
    await page.getByText('This computer reported to the central folder').waitFor();
    expect(host.callsOf('backup_save_reporting')[0]?.args).toMatchObject({
      place: { profile_id: 'p1', bucket: 'backups', prefix: 'ambrel-data-reports/' },
      machineName: 'Reception',
    });
    await page.getByRole('button', { name: 'Save and report now' }).waitFor();
    await page.getByRole('button', { name: 'Load the overview' }).click();
    const card = page.locator('[data-machine="m-1"]');
    await card.getByText('<b>FRONT-DESK</b>').waitFor();
    await card.getByText('6 to check').waitFor();
    await card.getByRole('button', { name: 'Show details' }).click();
    await card.getByText('No report for more than 2 days').waitFor();
    await card.getByText('Stopped by the ransomware guard; waiting for review').waitFor();
    await shot(page, 'backup-reports-en-light');
    host.dialogAnswers.save.push('/home/me/overview.csv');
    await page.getByRole('button', { name: 'Export CSV' }).click();
    await page.getByText('Overview saved').waitFor();
    expect(host.dialogs.at(-1)).toMatchObject({ kind: 'save', options: { defaultPath: 'Ambervault - backup overview.csv' } });
    const [csv] = backup.state.csv;
    expect(csv?.path).toBe('/home/me/overview.csv');
    const rows = csv!.text.slice(1).split('\r\n');
    expect(rows[0]).toBe('"Computer","Last report","Plan","Kind of data","Method","Destination","Last success","Problems"');
    expect(rows[1]).toContain(`"<b>FRONT-DESK</b>","${new Date(old * 1000).toISOString()}","'=HYPERLINK(""http://evil"")","business_data","files","backups/front/",""`);
    await page.close();
  });
});

describe('connections', () => {
  it('adds an SMB share without a user, and shows a refused delete', async () => {
    const { page, host } = await openBackup({
      plans: [docsPlan({ spec: { ...docsPlan().spec, source: { kind: 'connection', connection_id: 'conn-9', path: 'docs' } } })],
      connections: [{ id: 'conn-9', name: 'Old NAS', has_secret: false, kind: { type: 'sftp', host: 'nas', port: 22, user: 'bk', key_file: null } }],
      history: [runRecord({ id: 'r1', job_id: 'plan-docs', target_id: 't1', name: 'Docs', guard: guardReport({ reasons: [] }), copied_files: 3, copied_bytes: 3072 })],
    });
    await page.getByRole('tab', { name: 'Connections (1)' }).click();
    await page.getByText("Host key not recorded: the server's identity is not checked.").waitFor();
    await page.getByText('Password or sign-in missing. Edit to enter it.').waitFor();
    await page.getByRole('button', { name: 'Add connection' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Type').click();
    await page.getByRole('option', { name: 'SMB / Windows share' }).click();
    await dialog.getByText('Enter the server address.').waitFor();
    await dialog.getByLabel('Server address').fill('fileserver');
    await dialog.getByRole('button', { name: 'Test' }).click();
    await dialog.getByText('Connected. Top-level folders: backups, media').waitFor();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await page.getByText('fileserver saved').waitFor();
    expect(host.callsOf('sync_save_connection')[0]?.args.input).toEqual({
      id: null,
      name: 'fileserver',
      kind: { type: 'smb', host: 'fileserver', port: 445, user: '', domain: 'WORKGROUP' },
      secret: null,
      sign_in_id: null,
    });
    await page.locator('[data-connection="conn-9"]').getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await page.getByText('This connection is used by Docs. Change those plans first.').waitFor();

    await page.getByRole('tab', { name: 'History' }).click();
    const run = page.locator('[data-run="r1"]');
    await run.getByText('3 copied (3.0 KB) · 0 kept in archive or as old versions · 0 deleted').waitFor();
    await run.getByRole('button', { name: 'Show details' }).click();
    await run.getByText('No warning signs.').waitFor();
    await page.close();
  });
});

describe('server images before their commands are built', () => {
  const notBuilt = (name: string) => () => {
    throw `The command ${name} is not available in this build.`;
  };

  it('keeps the image and collector forms usable and shows each refusal where it was asked', async () => {
    const image = kvmSource('c1');
    const kvm = docsPlan({ id: 'plan-kvm', spec: { ...docsPlan().spec, name: 'VMs', source: image } });
    const { page, host } = await openBackup({
      plans: [kvm],
      connections: [{ id: 'c1', name: 'KVM host', has_secret: true, kind: { type: 'sftp', host: 'kvm1', port: 22, user: 'backup', key_file: null, host_keys: ['k'] } }],
    });
    Object.assign(host.handlers, {
      collector_list: notBuilt('collector_list'),
      collector_installers: notBuilt('collector_installers'),
      collector_pair: notBuilt('collector_pair'),
      sync_list_machines: () => {
        throw 'sudo: a password is required';
      },
    });
    await page.locator('[data-plan="plan-kvm"]').getByRole('button', { name: 'Edit' }).click();
    const editor = page.getByRole('dialog', { name: 'Edit VMs' });
    await editor.getByText('Server connection').waitFor();
    await editor.getByRole('button', { name: 'List virtual machines' }).click();
    // A sudo refusal shows a drop-in that allows the image commands only.
    await editor.getByText('backup may not run these commands with sudo on this server yet.').waitFor();
    const dropIn = await editor.locator('pre').innerText();
    expect(dropIn).toContain("echo 'backup ALL=(root) NOPASSWD: /usr/bin/virsh,");
    expect(dropIn).not.toContain('NOPASSWD: ALL');

    await editor.getByRole('button', { name: 'Change source' }).click();
    // New plans cannot pick server images in this build; this plan keeps its forms.
    expect(await editor.getByText('Servers and virtual machines (packed as qcow2 images)').count()).toBe(0);
    await page.close();

    const collectorPlan = docsPlan({ id: 'plan-col', spec: { ...docsPlan().spec, name: 'Server', source: { ...image, platform: 'collector', connection_id: '', machines: [] } } });
    const second = await openBackup({ plans: [collectorPlan] });
    Object.assign(second.host.handlers, {
      collector_list: notBuilt('collector_list'),
      collector_installers: notBuilt('collector_installers'),
      collector_pair: notBuilt('collector_pair'),
    });
    await second.page.locator('[data-plan="plan-col"]').getByRole('button', { name: 'Edit' }).click();
    const form = second.page.getByRole('dialog', { name: 'Edit Server' });
    await form.getByText('Pair a server first: install the collector over SSH, or enter the code it shows.').waitFor();
    await form.getByRole('button', { name: 'Choose the server, or add one with Ambervault Collector.' }).waitFor();
    await form.getByLabel('Server (Ambervault Collector)').click();
    await second.page.getByRole('option', { name: 'Add a server…' }).click();
    const add = second.page.getByRole('dialog', { name: 'Add a server with Ambervault Collector' });
    await add.getByText('Copy the ambrel-data-collector program to the server and run: sudo ./ambrel-data-collector install').waitFor();
    await add.getByLabel('Server address').fill('10.0.0.12');
    await add.getByLabel('Pairing code').fill('ab12 cd34-ef56 gh78');
    await add.getByRole('button', { name: 'Pair', exact: true }).click();
    await add.getByText('The command collector_pair is not available in this build.').waitFor();
    expect(second.host.callsOf('collector_pair')[0]?.args).toMatchObject({ host: '10.0.0.12', port: 19644, code: 'AB12CD34EF56GH78' });
    await add.getByRole('button', { name: 'Cancel' }).click();
    await add.waitFor({ state: 'detached' });
    await second.page.close();
  });
});

describe('screenshots', () => {
  // A plan of every source kind, one destination of each place kind, a running, a blocked and an
  // encrypted destination whose key file is not saved yet.
  const nas: Connection = {
    id: 'conn-nas',
    name: 'Office NAS',
    has_secret: true,
    kind: { type: 'sftp', host: 'nas.office.lan', port: 22, user: 'backup', key_file: '/home/me/.ssh/id_ed25519', host_keys: ['ssh-ed25519 AAAA'] },
  };
  const usb = { kind: 'local' as const, path: '/media/usb/backup' };
  const vault = { kind: 'local' as const, path: '/media/usb/vault' };
  const image = kvmSource('conn-nas');
  const named = (job: SyncJob, name: string): SyncJob => ({ ...job, spec: { ...job.spec, name } });
  const plans: SyncJob[] = [
    named(
      plan('plan-docs', { kind: 'local', path: '/home/me/Documents' }, [target({ id: 't1', dated_folders: true }), target({ id: 't2', destination: usb, schedule: { kind: 'weekly', weekday: 6, hour: 23, minute: 0 } })], {
        created_at: NOW() - 30 * 86_400,
        targets: [{ ...blankState('t1'), last_success_at: NOW() - 3_600, next_run: NOW() + 40_000 }, blankState('t2')],
      }),
      'Documents',
    ),
    named(
      plan('plan-mail', { kind: 'local', path: '/home/me/Mail' }, [target({ id: 't1', destination: usb })], {
        created_at: NOW() - 86_400,
        running: [{ run_id: 'run-mail', target_id: 't1', progress: { run_id: 'run-mail', phase: 'Copying', bytes: 640_000_000, total_bytes: 1_000_000_000, transfers: 812, total_transfers: 1200, speed: 42_000_000 } }],
      }),
      'Mail archive',
    ),
    named(plan('plan-photos', { kind: 'storage', profile_id: 'p1', bucket: 'photos', prefix: '2026/' }, [target({ id: 't1', destination: usb, mode: 'mirror' })], { created_at: NOW() - 86_400 }), 'Photo archive'),
    named(
      plan('plan-nas', { kind: 'connection', connection_id: 'conn-nas', path: '/srv/share' }, [target({ id: 't1', destination: vault, engine: 'encrypted' })], {
        created_at: NOW() - 10 * 86_400,
        targets: [
          {
            ...blankState('t1'),
            last_success_at: NOW() - 90_000,
            last_run: runRecord({ id: 'r-nas', job_id: 'plan-nas', target_id: 't1', name: 'Shared folders', status: 'blocked', started_at: NOW() - 1_300, finished_at: NOW() - 1_200 }),
            blocked: { at: NOW() - 1_200, report: guardReport() },
          },
        ],
      }),
      'Shared folders',
    ),
    named(
      plan(
        'plan-db',
        { kind: 'database', engine: 'postgres', host: 'db.office.lan', port: 5432, user: 'backup', tls: 'prefer', windows_auth: false, databases: ['ketoan'], server_folder: '', local_folder: '', auth_database: '' },
        [target({ id: 't1', destination: { kind: 'storage', profile_id: 'p1', bucket: 'backups', prefix: 'db/' }, encrypt_files: true, dated_folders: true, keep: 14 })],
        { created_at: NOW() - 86_400 },
      ),
      'Accounting database',
    ),
    named(plan('plan-vm', image, [target({ id: 't1', destination: usb, keep: 4 })], { created_at: NOW() - 86_400 }), 'Virtual machines'),
  ];
  const repository: Repository = {
    id: 'repo-vault',
    name: 'Shared folders → vault',
    place: vault,
    format: 'snapshots',
    fingerprint: 'AB12-CD34-EF56-7890',
    key_saved_at: null,
    imported: false,
    has_key: true,
    plans: ['Shared folders'],
  };
  const start: BackupStart = {
    plans,
    connections: [nas],
    repositories: [repository],
    history: [runRecord({ id: 'r1', job_id: 'plan-docs', target_id: 't1', name: 'Documents', copied_files: 12, copied_bytes: 4_096_000 })],
    snapshots: {
      'repo-vault': [
        { id: 'f00dfeed', short_id: 'f00dfeed', time: '2026-12-01T02:00:00Z', hostname: 'office-pc', paths: ['/srv/share'], summary: { total_files_processed: 1084, total_bytes_processed: 5_400_000 } },
        { id: 'beadcafe', short_id: 'beadcafe', time: '2026-11-30T02:00:00Z', hostname: 'office-pc', paths: ['/srv/share'], summary: { total_files_processed: 1080, total_bytes_processed: 5_380_000 } },
      ],
    },
    protection: { 'p1/backups': { bucket: 'backups', versioning: 'Enabled', object_lock: true } },
    folders: { 'backups/': ['backups/docs/', 'backups/db/'] },
  };

  it('draws the page, the plan editor of each source kind, the review, the connection editor and the restore dialogs in both languages and themes', async () => {
    for (const language of ['en', 'vi'] as const) {
      for (const theme of ['light', 'dark'] as const) {
        const tr = (text: string, values?: Record<string, string>) => translate(language, text, values);
        const { page } = await openBackup(start, { language, theme });
        const dialog = page.getByRole('dialog');
        const card = (id: string) => page.locator(`[data-plan="${id}"]`);
        const closeDialog = async () => {
          await page.keyboard.press('Escape');
          await dialog.waitFor({ state: 'detached' });
        };
        const views: Array<[string, () => Promise<void>]> = [
          ['page', () => card('plan-mail').getByText(tr('Copying'), { exact: false }).waitFor()],
          [
            'plans',
            async () => {
              await card('plan-nas').scrollIntoViewIfNeeded();
              await card('plan-nas').getByRole('button', { name: tr('Save key file') }).waitFor();
            },
          ],
          ...(['plan-docs', 'plan-photos', 'plan-nas', 'plan-db', 'plan-vm'] as const).map((id, index): [string, () => Promise<void>] => [
            `editor-${['local', 'storage', 'connection', 'database', 'image'][index]}`,
            async () => {
              await card(id).getByRole('button', { name: tr('Edit') }).click();
              await dialog.getByLabel(tr('Plan name')).waitFor();
            },
          ]),
          [
            'review-dialog',
            async () => {
              await card('plan-nas').getByRole('button', { name: tr('Review') }).click();
              await dialog.getByText('READ_ME_TO_DECRYPT.txt', { exact: false }).waitFor();
            },
          ],
          [
            'connection-editor',
            async () => {
              await page.getByRole('tab', { name: tr('Connections ({count})', { count: '1' }) }).click();
              await page.getByRole('button', { name: tr('Add connection') }).click();
              await dialog.getByLabel(tr('Server address')).waitFor();
            },
          ],
          [
            'restore-storage',
            async () => {
              await page.getByRole('tab', { name: tr('Restore'), exact: true }).click();
              await page.getByRole('button', { name: tr('Restore or download') }).click();
              await dialog.getByText(tr('Restore or download from object storage')).waitFor();
              await dialog.getByText('docs', { exact: true }).waitFor();
            },
          ],
          [
            'restore-encrypted',
            async () => {
              await page.locator('[data-repository="repo-vault"]').getByRole('button', { name: tr('Restore'), exact: true }).click();
              await dialog.getByText(/beadcafe$/).waitFor();
            },
          ],
          [
            'key-import-dialog',
            async () => {
              await page.getByRole('button', { name: tr('Import key file') }).click();
              await dialog.getByRole('button', { name: tr('Choose key file…') }).waitFor();
            },
          ],
        ];
        for (const [view, open] of views) {
          await open();
          await shot(page, `backup-${view}-${language}-${theme}`);
          if (await dialog.count()) await closeDialog();
        }
        await page.close();
      }
    }
  }, 600_000);
});
