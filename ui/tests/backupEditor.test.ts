import { beforeEach, describe, expect, it } from 'vitest';
import type { CollectorDisk, Connection, DatabaseSource, ImageSource, JobSpec, Place, SignInResult } from '../src/ipc/backupRecords';
import {
  addedTarget,
  applyKeptAs,
  changeSource,
  cleanSpec,
  isSudoRefusal,
  newFolderName,
  newSource,
  newSpec,
  planProblem,
  scheduleOfKind,
  sourceSecretToSend,
  sudoCommands,
  sudoUser,
  targetProblem,
} from '../src/backup/editor/editorRules';
import { folderPlanSpec } from '../src/backup/editor/FolderPlanEditor';
import { connectionInput, connectionRequirement, formOf, testedText, type ConnectionForm } from '../src/backup/connections/connectionRules';
import { codeReady, decimalSize, diskTicked, pairingCode, toggleDisk, validPort } from '../src/backup/collectors/collectorRules';
import { useLanguageStore } from '../src/i18n/language';
import { target } from './support/backupFixtures';

const sftp: Connection = {
  id: 'c1',
  name: 'NAS',
  has_secret: true,
  kind: { type: 'sftp', host: 'nas', port: 22, user: 'u', key_file: null },
};
const drive: Connection = {
  id: 'c2',
  name: 'Drive',
  has_secret: true,
  kind: { type: 'google_drive', account: 'a@b', shared_drive_id: null, shared_drive_name: null, read_only: true },
};
const writableDrive: Connection = { ...drive, id: 'c3', kind: { ...drive.kind, read_only: false } as Connection['kind'] };
const connections = [sftp, drive, writableDrive];
const context = { activeProfileId: 'p1', connections, collectorIds: ['k1'] };

beforeEach(() => useLanguageStore.setState({ language: 'en' }));

describe('blank plans', () => {
  it('starts with one storage destination, daily at 02:00, dated folders, keep 7', () => {
    const spec = newSpec('p1');
    expect(spec.targets).toHaveLength(1);
    expect(spec.targets[0]).toMatchObject({
      destination: { kind: 'storage', profile_id: 'p1', bucket: '', prefix: '' },
      schedule: { kind: 'daily', hour: 2, minute: 0 },
      dated_folders: true,
      encrypt_files: false,
      keep: 7,
    });
    expect(spec.exclude).toEqual(['*.tmp', '~$*', '.DS_Store', 'Thumbs.db', 'desktop.ini']);
    expect(newSpec(null).targets[0]?.destination).toEqual({ kind: 'local', path: '' });
  });

  it('adds later destinations as a local folder, weekly on Sunday at 23:00', () => {
    expect(addedTarget({ kind: 'local', path: '/a' })).toMatchObject({
      destination: { kind: 'local', path: '' },
      schedule: { kind: 'weekly', weekday: 6, hour: 23, minute: 0 },
    });
  });

  it.each<[Parameters<typeof newSource>[0], Record<string, unknown>]>([
    ['storage', { kind: 'storage', profile_id: 'p1' }],
    ['sftp', { kind: 'connection', connection_id: 'c1', path: '' }],
    ['webdav', { kind: 'connection', connection_id: '', path: '' }],
    ['mysql', { kind: 'database', engine: 'mysql', port: 3306, tls: 'prefer', auth_database: '' }],
    ['mongodb', { kind: 'database', port: 27017, auth_database: 'admin' }],
    ['kvm', { kind: 'image', connection_id: 'c1', temp_dir: '/var/tmp/ambrel-data', sudo: true, snapshot_size: '10G' }],
    ['openstack', { kind: 'image', connection_id: '', sudo: true, tls_insecure: false }],
    ['collector', { kind: 'image', collector_id: 'k1', sudo: false, temp_dir: '', snapshot_size: '' }],
  ])('blank source for %s', (choice, fields) => {
    expect(newSource(choice, context)).toMatchObject(fields);
  });

  it('switches schedules keeping the time of day', () => {
    expect(scheduleOfKind('weekly', { kind: 'daily', hour: 5, minute: 30 })).toEqual({ kind: 'weekly', weekday: 6, hour: 5, minute: 30 });
    expect(scheduleOfKind('yearly', { kind: 'manual' })).toEqual({ kind: 'yearly', month: 1, day: 1, hour: 2, minute: 0 });
    expect(scheduleOfKind('interval', { kind: 'daily', hour: 5, minute: 30 })).toEqual({ kind: 'interval', minutes: 60 });
  });
});

describe('changing the source', () => {
  const postgres = newSource('postgres', context);
  it('turns a folder plan into a database plan and back', () => {
    const spec = newSpec('p1');
    const database = changeSource(spec, postgres);
    expect(database.data_kind).toBe('database');
    expect(database.targets[0]).toMatchObject({ engine: 'files', dated_folders: true, encrypt_files: true, keep: 14 });
    const back = changeSource(database, { kind: 'local', path: '' });
    expect(back.data_kind).toBe('business_data');
    expect(back.targets[0]).toMatchObject({ engine: 'files', dated_folders: true, encrypt_files: false, keep: 7 });
  });

  it('turns destinations of an image into plain images, keeping an image keep count', () => {
    const spec = { ...newSpec('p1'), targets: [target({ engine: 'encrypted', dated_folders: true, encrypt_files: true })] };
    const image = changeSource(spec, newSource('kvm', context));
    expect(image.data_kind).toBe('server_image');
    expect(image.targets[0]).toMatchObject({ engine: 'files', dated_folders: false, encrypt_files: false, keep: 4 });
    const edited = { ...image, targets: [{ ...image.targets[0]!, keep: 9 }] };
    expect(changeSource(edited, newSource('lvm', context)).targets[0]?.keep).toBe(9);
    expect(changeSource(edited, { kind: 'local', path: '' }).targets[0]?.keep).toBe(14);
  });

  it('drops snapshots for buckets and connections and keeps the kind of data otherwise', () => {
    const spec = { ...newSpec('p1'), data_kind: 'system_config' as const, targets: [target({ engine: 'encrypted' })] };
    const bucket = changeSource(spec, newSource('storage', context));
    expect(bucket.targets[0]?.engine).toBe('files');
    expect(bucket.data_kind).toBe('system_config');
    expect(changeSource(spec, { kind: 'local', path: '/x' }).targets[0]?.engine).toBe('encrypted');
  });
});

describe('destination problems', () => {
  const folder: Place = { kind: 'local', path: '/data' };
  const database = { kind: 'database' } as DatabaseSource;
  it.each<[string, JobSpec['source'], Parameters<typeof target>[0], string | null]>([
    ['no local path', folder, { destination: { kind: 'local', path: '' } }, 'Choose the folder on this computer.'],
    ['no bucket', folder, { destination: { kind: 'storage', profile_id: 'p1', bucket: '', prefix: '' } }, 'Choose the storage profile and bucket.'],
    ['no connection', folder, { destination: { kind: 'connection', connection_id: '', path: '' } }, 'Choose the connection.'],
    [
      'read-only drive',
      folder,
      { destination: { kind: 'connection', connection_id: 'c2', path: 'x' } },
      'This connection was signed in with read-only access, so files cannot be copied into it.',
    ],
    ['inside the source', folder, { destination: { kind: 'local', path: '/data/backup' } }, 'The destination is the source folder, or inside it.'],
    ['around the source', folder, { destination: { kind: 'local', path: '/' } }, 'The destination is the source folder, or inside it.'],
    [
      'snapshots without retention',
      folder,
      { engine: 'encrypted', retention: { last: 0, daily: 0, weekly: 0, monthly: 0, yearly: 0 } },
      'Keep at least one snapshot.',
    ],
    [
      'snapshots at a bucket root',
      folder,
      { engine: 'encrypted', destination: { kind: 'storage', profile_id: 'p1', bucket: 'b', prefix: '' } },
      'Choose or add an empty folder in the bucket for the encrypted backup.',
    ],
    [
      'snapshots at a server root',
      folder,
      { engine: 'encrypted', destination: { kind: 'connection', connection_id: 'c1', path: '//' } },
      'Choose a folder on the server for the encrypted backup.',
    ],
    [
      'snapshots to a cloud drive',
      folder,
      { engine: 'encrypted', destination: { kind: 'connection', connection_id: 'c3', path: 'x' } },
      'Encrypted backups go to a server (SFTP, SMB, WebDAV, FTPS), a folder or object storage, not to OneDrive or Google Drive.',
    ],
    [
      'encrypted files at a bucket root',
      folder,
      { encrypt_files: true, destination: { kind: 'storage', profile_id: 'p1', bucket: 'b', prefix: '' } },
      'Choose or add an empty folder in the bucket for the encrypted files.',
    ],
    [
      'encrypted dumps at a bucket root',
      database,
      { encrypt_files: true, destination: { kind: 'storage', profile_id: 'p1', bucket: 'b', prefix: '' } },
      'Choose or add an empty folder in the bucket for the encrypted backup.',
    ],
    [
      'encrypted files at the home folder',
      folder,
      { encrypt_files: true, destination: { kind: 'connection', connection_id: 'c1', path: '~/' } },
      'Choose a folder on the server for the encrypted files.',
    ],
    ['dumps keep none', database, { keep: 0 }, 'Keep at least one copy.'],
    ['dated folders keep none', folder, { dated_folders: true, keep: 0 }, 'Keep at least one copy.'],
    ['copy keeps no count', folder, { keep: 0 }, null],
    ['fine', folder, {}, null],
  ])('%s', (_, source, fields, problem) => {
    expect(targetProblem(source, target(fields), connections)).toBe(problem);
  });
});

describe('plan problems', () => {
  const ready: JobSpec = {
    ...newSpec('p1'),
    name: 'Docs',
    source: { kind: 'local', path: '/docs' },
    targets: [target()],
  };
  const database: DatabaseSource = { ...(newSource('postgres', context) as DatabaseSource), host: 'db', user: 'u' };
  const openstack: ImageSource = {
    ...(newSource('openstack', context) as ImageSource),
    auth_url: 'https://k',
    credential_id: 'id',
    machines: ['vm'],
  };
  const problem = (spec: JobSpec, extra: { secret?: string; saved?: boolean } = {}) =>
    planProblem(spec, { connections, hasSavedSecret: extra.saved ?? false, secret: extra.secret ?? '' })?.text ?? null;

  it.each<[string, Partial<JobSpec>, string | null]>([
    ['ready', {}, null],
    ['name first', { name: '  ', source: { kind: 'local', path: '' }, targets: [] }, 'Give the plan a name.'],
    ['source before destinations', { source: { kind: 'local', path: '' }, targets: [] }, 'Choose the folder to back up.'],
    ['bucket source', { source: { kind: 'storage', profile_id: 'p1', bucket: '', prefix: '' } }, 'Choose the bucket to back up.'],
    ['connection source', { source: { kind: 'connection', connection_id: '', path: '' } }, 'Choose the connection to back up from.'],
    ['database port', { source: { ...database, port: 0 } }, 'Enter the database server and port.'],
    ['database user', { source: { ...database, user: '' } }, 'Enter the database user.'],
    ['mongodb needs no user', { source: { ...database, engine: 'mongodb', user: '' } }, null],
    ['sql server folder', { source: { ...database, engine: 'sqlserver', windows_auth: true, user: '' } }, 'Enter the folder SQL Server writes backups to.'],
    ['collector', { source: { ...openstack, platform: 'collector', collector_id: '' } }, 'Choose the server, or add one with Ambervault Collector.'],
    ['collector with all disks', { source: { ...openstack, platform: 'collector', collector_id: 'k1', machines: [] } }, null],
    ['openstack', { source: { ...openstack, credential_id: '' } }, 'Enter the Identity (Keystone) address and the application credential ID.'],
    ['kvm connection', { source: { ...openstack, platform: 'kvm', connection_id: '' } }, 'Choose the connection to the server.'],
    ['temp folder', { source: { ...openstack, platform: 'kvm', connection_id: 'c1', temp_dir: 'tmp' } }, 'The temporary folder on the server must start with /.'],
    ['volumes', { source: { ...openstack, platform: 'lvm', connection_id: 'c1', temp_dir: '/t', machines: [] } }, 'Choose the volumes to back up.'],
    ['machines', { source: { ...openstack, machines: [] } }, 'Choose the machines to back up.'],
    ['openstack secret', { source: openstack }, 'Enter the application credential secret.'],
    ['no destination', { targets: [] }, 'Add a destination.'],
    [
      'second destination',
      { targets: [target(), target({ destination: { kind: 'local', path: '' } })] },
      'Destination 2: Choose the folder on this computer.',
    ],
  ])('%s', (_, fields, expected) => {
    expect(problem({ ...ready, ...fields })).toBe(expected);
  });

  it('accepts an OpenStack secret typed or saved', () => {
    expect(problem({ ...ready, source: openstack }, { secret: 's' })).toBeNull();
    expect(problem({ ...ready, source: openstack }, { saved: true })).toBeNull();
  });

  it('points the blocker at the destination', () => {
    const found = planProblem({ ...ready, targets: [target(), target({ keep: 0, dated_folders: true })] }, { connections, hasSavedSecret: false, secret: '' });
    expect(found?.place).toEqual({ at: 'target', index: 1 });
  });
});

describe('saving', () => {
  const patterns = { include: ' *.doc \n\n', exclude: '*.tmp\n  \ncache/**' };
  it('cleans a folder plan', () => {
    const spec: JobSpec = {
      ...newSpec('p1'),
      name: '  Docs ',
      before_command: ' stop ',
      use_vss: true,
      source: { kind: 'local', path: '/docs' },
      targets: [target({ skip_existing: true, dated_folders: true }), target({ skip_existing: true, mode: 'mirror' }), target({ skip_existing: true })],
    };
    const clean = cleanSpec(spec, patterns);
    expect(clean).toMatchObject({ name: 'Docs', before_command: 'stop', include: ['*.doc'], exclude: ['*.tmp', 'cache/**'], use_vss: false });
    expect(clean.targets.map((t) => t.skip_existing)).toEqual([false, false, true]);
  });

  it('takes the whole folder and keeps VSS for a local folder with snapshots', () => {
    const spec: JobSpec = { ...newSpec('p1'), use_vss: true, source: { kind: 'local', path: '/docs' }, targets: [target({ engine: 'encrypted', dated_folders: true, encrypt_files: true })] };
    const clean = cleanSpec(spec, patterns);
    expect(clean.include).toEqual([]);
    expect(clean.use_vss).toBe(true);
    expect(clean.targets[0]).toMatchObject({ dated_folders: false, encrypt_files: false, skip_existing: false });
  });

  it('sends no patterns and no folder settings for images', () => {
    const spec: JobSpec = { ...newSpec('p1'), source: newSource('kvm', context), targets: [target({ dated_folders: true, encrypt_files: true })] };
    const clean = cleanSpec(spec, patterns);
    expect(clean.include).toEqual([]);
    expect(clean.exclude).toEqual([]);
    expect(clean.targets[0]).toMatchObject({ dated_folders: false, encrypt_files: false });
  });

  it('dates encrypted dumps only', () => {
    const spec: JobSpec = { ...newSpec('p1'), source: newSource('mysql', context), targets: [target({ encrypt_files: true, dated_folders: false }), target({ dated_folders: true })] };
    expect(cleanSpec(spec, patterns).targets.map((t) => [t.dated_folders, t.encrypt_files])).toEqual([
      [true, true],
      [false, false],
    ]);
  });

  it.each<[JobSpec['source'], string, string | null]>([
    [{ kind: 'local', path: '/a' }, 'pw', null],
    [newSource('postgres', context), '', null],
    [newSource('postgres', context), 'pw', 'pw'],
    [{ ...(newSource('sqlserver', context) as DatabaseSource), windows_auth: true }, 'pw', null],
    [newSource('openstack', context), 'secret', 'secret'],
    [newSource('kvm', context), 'secret', null],
  ])('source secret %#', (source, secret, expected) => {
    expect(sourceSecretToSend(source, secret)).toBe(expected);
  });

  it('keeps or sets run counts with the storage choice', () => {
    const database = newSource('postgres', context);
    expect(applyKeptAs(database, target({ keep: 0 }), 'encrypted_dumps')).toMatchObject({ encrypt_files: true, dated_folders: true, keep: 14 });
    expect(applyKeptAs(database, target({ keep: 3 }), 'files')).toMatchObject({ encrypt_files: false, dated_folders: false, keep: 3 });
    expect(applyKeptAs(database, target({ dated_folders: true }), 'encrypted')).toMatchObject({ engine: 'encrypted', dated_folders: false });
  });

  it('builds the plan of a folder sync', () => {
    const spec = folderPlanSpec({
      localPath: 'C:\\Users\\me\\Reports',
      profileId: 'p1',
      bucket: 'b',
      prefix: 'r/',
      include: ['*.pdf'],
      exclude: [],
      skipExisting: true,
    });
    expect(spec).toMatchObject({ name: 'Reports backup', source: { kind: 'local', path: 'C:\\Users\\me\\Reports' }, include: ['*.pdf'], exclude: [] });
    expect(spec.targets[0]).toMatchObject({
      destination: { kind: 'storage', profile_id: 'p1', bucket: 'b', prefix: 'r/' },
      dated_folders: false,
      encrypt_files: false,
      skip_existing: true,
    });
  });

  it.each<[string, string | null]>([
    ['a//b', null],
    ['/x/', 'x'],
    [' a/b ', 'a/b'],
    ['..', null],
    ['a/./b', null],
    ['', null],
  ])('new folder %j is %j', (typed, name) => {
    expect(newFolderName(typed)).toBe(name);
  });
});

describe('sudo help', () => {
  it.each([
    ['backup is not in the sudoers file.  This incident will be reported.', true],
    ['sudo: a password is required', true],
    ['Sorry, user backup is not allowed to execute /usr/bin/virsh', true],
    ['Sorry, user backup may not run sudo on host.', true],
    ['SUDO: A TERMINAL IS REQUIRED to read the password', true],
    ['Permission denied (publickey)', false],
  ])('%s refuses sudo: %s', (error, refused) => {
    expect(isSudoRefusal(error)).toBe(refused);
  });

  it('allows only the image commands, by full path, never everything', () => {
    const lines = sudoCommands(sudoUser('backup'));
    expect(lines[0]).toBe('su -');
    expect(lines[3]).toBe('exit');
    const dropIn = lines[1]!;
    expect(dropIn).toMatch(/^echo 'backup ALL=\(root\) NOPASSWD: .*' > \/etc\/sudoers\.d\/ambrel-data$/);
    expect(dropIn).not.toMatch(/NOPASSWD: ALL/);
    for (const tool of ['virsh', 'lvcreate', 'lvremove', 'qemu-img', 'dd', 'sha256sum']) expect(dropIn).toMatch(new RegExp(`/usr/s?bin/${tool}\\b`));
    for (const command of dropIn.slice(dropIn.indexOf('NOPASSWD: ') + 10, dropIn.lastIndexOf("'")).split(', ')) expect(command).toMatch(/^\//);
    expect(lines[2]).toBe('chmod 440 /etc/sudoers.d/ambrel-data && visudo -cf /etc/sudoers.d/ambrel-data');
  });

  it.each([
    ['backup', 'backup'],
    ['_svc.bk-1', '_svc.bk-1'],
    ['1abc', 'USER'],
    ["x'; rm -rf /", 'USER'],
    [null, 'USER'],
  ])('user %j is written as %s', (user, written) => {
    expect(sudoUser(user)).toBe(written);
  });
});

describe('connection editor requirements', () => {
  const form = (type: ConnectionForm['type'], fields: Partial<ConnectionForm> = {}) => ({ ...formOf(null, type), ...fields });
  const signIn: SignInResult = {
    account: 'me@x',
    read_only: false,
    sign_in_id: 's1',
    drives: [
      { id: '', name: 'My Drive', drive_type: 'my_drive' },
      { id: 'sd', name: 'Team', drive_type: 'shared' },
    ],
  };

  it.each<[string, ConnectionForm, Connection | null, SignInResult | null, string | null]>([
    ['cloud drive without sign-in', form('onedrive'), null, null, 'Sign in first.'],
    ['cloud drive edited without sign-in', form('google_drive'), drive, null, null],
    ['webdav https alone', form('webdav', { url: 'https://' }), null, null, 'Enter the https:// address.'],
    ['webdav http', form('webdav', { url: 'http://dav.example.com' }), null, null, 'Enter the https:// address.'],
    ['webdav address', form('webdav', { url: 'https://d' }), null, null, null],
    ['no host', form('sftp'), null, null, 'Enter the server address.'],
    ['no user', form('ftps', { host: 'h' }), null, null, 'Enter the user name.'],
    ['smb without user or password', form('smb', { host: 'h' }), null, null, null],
    ['sftp key without file', form('sftp', { host: 'h', user: 'u', keySignIn: true }), null, null, 'Choose the private key file.'],
    ['sftp key without passphrase', form('sftp', { host: 'h', user: 'u', keySignIn: true, keyFile: '/k' }), null, null, null],
    ['sftp password missing', form('sftp', { host: 'h', user: 'u' }), null, null, 'Enter the password.'],
    ['sftp edited keeps password', form('sftp', { host: 'h', user: 'u' }), sftp, null, null],
  ])('%s', (_, value, existing, result, expected) => {
    expect(connectionRequirement(value, existing, result)).toBe(expected);
  });

  it('builds the input with defaults and names', () => {
    expect(connectionInput(form('smb', { host: ' fs ', port: '' }), null, null)).toEqual({
      id: null,
      name: 'fs',
      kind: { type: 'smb', host: 'fs', port: 445, user: '', domain: 'WORKGROUP' },
      secret: null,
      sign_in_id: null,
    });
    expect(connectionInput(form('webdav', { url: 'https://dav.example.com/remote.php', password: 'pw' }), null, null)).toMatchObject({
      name: 'dav.example.com',
      secret: 'pw',
    });
    expect(connectionInput(form('sftp', { host: 'h', user: 'u', keyFile: '/k' }), null, null)?.kind).toMatchObject({ key_file: null });
  });

  it('maps the picked drive, and keeps the saved one without a new sign-in', () => {
    expect(connectionInput(form('google_drive', { drive: 'my-drive' }), null, signIn)).toMatchObject({
      name: 'Google Drive — me@x',
      kind: { type: 'google_drive', account: 'me@x', shared_drive_id: null, shared_drive_name: null, read_only: false },
      sign_in_id: 's1',
    });
    expect(connectionInput(form('google_drive', { drive: 'sd' }), null, signIn)?.kind).toMatchObject({ shared_drive_id: 'sd', shared_drive_name: 'Team' });
    expect(connectionInput({ ...formOf(drive, 'google_drive'), name: 'Drive' }, drive, null)).toMatchObject({ id: 'c2', kind: drive.kind });
    expect(connectionInput(form('onedrive'), null, null)).toBeNull();
  });

  it('shows the first eight folders of a test', () => {
    expect(testedText([])).toBe('Connected. No folders at the top level.');
    expect(testedText(['a', 'b'])).toBe('Connected. Top-level folders: a, b');
    expect(testedText('abcdefghij'.split(''))).toBe('Connected. Top-level folders: a, b, c, d, e, f, g, h…');
  });
});

describe('collector rules', () => {
  const disk = (id: string, supported = true): CollectorDisk => ({ id, size: 1, table: 'gpt', model: '', supported, reason: '', partitions: [] });
  const disks = [disk('a'), disk('b'), disk('c'), disk('x', false)];

  it('stores the other disks when one is unticked from all, and all again as empty', () => {
    const two = toggleDisk(disks, [], 'b', false);
    expect(two).toEqual(['a', 'c']);
    expect(toggleDisk(disks, two, 'b', true)).toEqual([]);
    expect(toggleDisk(disks, ['a'], 'a', false)).toEqual([]);
    expect(disks.map((d) => diskTicked(d, []))).toEqual([true, true, true, false]);
    expect(disks.map((d) => diskTicked(d, two))).toEqual([true, false, true, false]);
  });

  it.each([
    ['1023', false],
    ['1024', true],
    ['65535', true],
    ['65536', false],
    ['', false],
  ])('port %s is valid: %s', (port, valid) => {
    expect(validPort(port)).toBe(valid);
  });

  it('reads pairing codes', () => {
    expect(codeReady('ab12 cd34-ef56 gh78')).toBe(true);
    expect(pairingCode(' ab12 cd34-ef56 gh78 ')).toBe('AB12CD34EF56GH78');
    expect(codeReady('ab12-cd34-ef56-gh7')).toBe(false);
  });

  it.each([
    [0, '0 MB'],
    [1_499_999, '1 MB'],
    [999_999_999, '1000 MB'],
    [1e9, '1.0 GB'],
    [2.55e12, '2.5 TB'],
  ])('%s bytes read %s', (bytes, text) => {
    expect(decimalSize(bytes)).toBe(text);
  });
});
