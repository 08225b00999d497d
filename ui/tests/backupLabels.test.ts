import { beforeEach, describe, expect, it } from 'vitest';
import type { Connection, DatabaseSource, Place, Schedule, SyncJob, Target } from '../src/ipc/backupRecords';
import {
  connectionDetail,
  connectionPath,
  describeSchedule,
  hasSecondCopy,
  isOverdue,
  isTargetOverdue,
  joinPath,
  overdueAfterSeconds,
  placeContains,
  placeKindLabel,
  placeLabel,
  pastTime,
  relativeTime,
  samePlace,
  sourceLabel,
  statusColor,
  storageLabel,
  targetState,
} from '../src/common/backup/labels';
import { useCollectorStore } from '../src/common/backup/collectors';
import { useLanguageStore } from '../src/i18n/language';
import { plan, target } from './support/backupFixtures';

const local = (path: string): Place => ({ kind: 'local', path });
const storage = (bucket: string, prefix = '', profile_id = 'p1'): Place => ({ kind: 'storage', profile_id, bucket, prefix });
const onConnection = (connection_id: string, path: string): Place => ({ kind: 'connection', connection_id, path });

const connections: Connection[] = [
  { id: 'c-sftp', name: 'Office NAS', has_secret: true, kind: { type: 'sftp', host: 'nas', port: 22, user: 'backup', key_file: null } },
  { id: 'c-smb', name: 'Share', has_secret: true, kind: { type: 'smb', host: 'fs', port: 445, user: '', domain: 'WORKGROUP' } },
];
const profiles = [{ id: 'p1', name: 'Office' }];

beforeEach(() => {
  useLanguageStore.setState({ language: 'en' });
  useCollectorStore.setState({ collectors: [] });
});

describe('schedule texts', () => {
  it.each<[Schedule, string]>([
    [{ kind: 'manual' }, 'Manual only'],
    [{ kind: 'interval', minutes: 1440 }, 'Every day'],
    [{ kind: 'interval', minutes: 2880 }, 'Every 2 days'],
    [{ kind: 'interval', minutes: 60 }, 'Every hour'],
    [{ kind: 'interval', minutes: 120 }, 'Every 2 hours'],
    [{ kind: 'interval', minutes: 90 }, 'Every 90 minutes'],
    [{ kind: 'daily', hour: 2, minute: 5 }, 'Daily at 02:05'],
    [{ kind: 'weekly', weekday: 6, hour: 23, minute: 0 }, 'Every Sunday at 23:00'],
    [{ kind: 'weekly', weekday: 0, hour: 1, minute: 30 }, 'Every Monday at 01:30'],
    [{ kind: 'weekly', weekday: 7, hour: 2, minute: 0 }, 'Every week at 02:00'],
    [{ kind: 'monthly', day: 28, hour: 4, minute: 0 }, 'Monthly on day 28 at 04:00'],
    [{ kind: 'yearly', month: 1, day: 1, hour: 0, minute: 0 }, 'Every year on January 1 at 00:00'],
  ])('%j reads %s', (schedule, text) => {
    expect(describeSchedule(schedule)).toBe(text);
  });

  it('follows the interface language', () => {
    useLanguageStore.setState({ language: 'vi' });
    expect(describeSchedule({ kind: 'weekly', weekday: 6, hour: 2, minute: 0 })).toBe('Mỗi Chủ Nhật lúc 02:00');
  });
});

describe('place and source labels', () => {
  it.each<[Place, string, string]>([
    [local('/data'), 'This computer', '/data'],
    [storage('backups', 'docs/'), 'Object storage', 'Office › backups/docs/'],
    [storage('backups', 'docs/', 'gone'), 'Object storage', 'backups/docs/'],
    [onConnection('c-sftp', 'backups/'), 'SFTP', 'Office NAS: ~/backups'],
    [onConnection('c-sftp', ''), 'SFTP', 'Office NAS: ~'],
    [onConnection('c-sftp', '/srv/'), 'SFTP', 'Office NAS: /srv'],
    [onConnection('c-smb', 'share/dir'), 'SMB', 'Share: /share/dir'],
    [onConnection('gone', '/data'), 'Connection', 'Deleted connection: /data'],
  ])('%j is %s · %s', (place, kind, label) => {
    expect(placeKindLabel(place, connections)).toBe(kind);
    expect(placeLabel(place, connections, profiles)).toBe(label);
  });

  const database: DatabaseSource = {
    kind: 'database',
    engine: 'postgres',
    host: 'db1',
    port: 5432,
    user: 'backup',
    tls: 'prefer',
    windows_auth: false,
    databases: [],
    server_folder: '',
    local_folder: '',
    auth_database: '',
  };
  const image = {
    kind: 'image' as const,
    connection_id: 'c-sftp',
    temp_dir: '/var/tmp',
    sudo: true,
    snapshot_size: '10G',
    tls_insecure: false,
    auth_url: 'https://keystone.example.com:5000/v3',
    credential_id: 'id',
    region: '',
    collector_id: 'k1',
    machines: ['vm1', 'vm2'],
    exclude: [],
  };
  it.each<[SyncJob['spec']['source'], string]>([
    [database, 'PostgreSQL · backup@db1:5432 · all databases'],
    [{ ...database, engine: 'sqlserver', windows_auth: true, databases: ['erp', 'hr'] }, 'SQL Server · db1:5432 · erp, hr'],
    [{ ...image, platform: 'kvm' }, 'KVM / libvirt virtual machines · Office NAS · vm1, vm2'],
    [{ ...image, platform: 'openstack' }, 'OpenStack instances · keystone.example.com:5000 · vm1, vm2'],
    [{ ...image, platform: 'lvm', connection_id: 'gone' }, 'Linux server (LVM) · Deleted connection · vm1, vm2'],
    [{ ...image, platform: 'collector', machines: [] }, 'Server (Ambervault Collector) · Unpaired server · all disks'],
    [local('/home/me'), 'This computer · /home/me'],
  ])('source %#', (source, text) => {
    expect(sourceLabel(source, connections, profiles)).toBe(text);
  });

  it('names a paired collector from the store', () => {
    useCollectorStore.setState({ collectors: [{ id: 'k1', name: 'erp01', host: 'h', port: 1, os_name: '', version: '' }] });
    expect(sourceLabel({ ...image, platform: 'collector', machines: ['sda'] }, connections, profiles)).toBe(
      'Server (Ambervault Collector) · erp01 · sda',
    );
  });

  it('describes connections', () => {
    expect(connectionDetail({ type: 'sftp', host: 'h', port: 22, user: 'u', key_file: '/k' })).toBe('u@h:22 · key file');
    expect(connectionDetail({ type: 'smb', host: 'h', port: 445, user: '', domain: '' })).toBe('h:445');
    expect(connectionDetail({ type: 'ftps', host: 'h', port: 990, user: 'u', implicit_tls: true })).toBe('u@h:990 · implicit TLS');
    expect(
      connectionDetail({ type: 'google_drive', account: 'a@b', shared_drive_id: null, shared_drive_name: null, read_only: true }),
    ).toBe('a@b · My Drive · read-only');
  });
});

describe('storage method texts', () => {
  const database = { kind: 'database' } as DatabaseSource;
  it.each<[SyncJob['spec']['source'], Partial<Target>, string]>([
    [local('/a'), { engine: 'encrypted', retention: { last: 3, daily: 7, weekly: 0, monthly: 12, yearly: 0 } }, 'Encrypted snapshots · last 3, 7 daily, 12 monthly'],
    [database, { encrypt_files: true, keep: 14 }, 'Encrypted backup · a dated folder per run, newest 14 kept'],
    [database, { keep: 5 }, 'Dump files · newest 5 kept'],
    [{ kind: 'image' } as SyncJob['spec']['source'], { keep: 4 }, 'qcow2 images · newest 4 kept per machine'],
    [local('/a'), { encrypt_files: true, dated_folders: true }, 'Encrypted files · a dated folder per run, newest 7 kept'],
    [local('/a'), { encrypt_files: true, mode: 'mirror' }, 'Encrypted files · mirror'],
    [local('/a'), { encrypt_files: true }, 'Encrypted files · copy'],
    [local('/a'), { dated_folders: true }, 'Files as they are · a dated folder per run, newest 7 kept'],
    [local('/a'), { mode: 'mirror' }, 'Files as they are · mirror'],
    [local('/a'), {}, 'Files as they are · copy'],
  ])('%#: %s', (source, fields, text) => {
    expect(storageLabel(source, target(fields))).toBe(text);
  });

  it('colours statuses', () => {
    expect(['completed', 'warning', 'skipped', 'failed', 'blocked', 'running', 'cancelled'].map(statusColor)).toEqual([
      'success',
      'warning',
      'warning',
      'error',
      'error',
      'info',
      'default',
    ]);
  });
});

describe('place containment', () => {
  it.each<[Place, Place, boolean]>([
    [local('C:\\Data'), local('C:\\Data\\Sub'), true],
    [local('/data'), local('/database'), false],
    [local('/data/'), local('/data'), true],
    [local(''), local('/anything'), true],
    [storage('b', ''), storage('b', 'x/y/'), true],
    [storage('b', 'x/'), storage('b', 'xy/'), false],
    [storage('b', 'x/'), storage('c', 'x/'), false],
    [storage('b', 'x/'), storage('b', 'x/', 'p2'), false],
    [onConnection('c1', '/srv'), onConnection('c1', '/srv/a'), true],
    [onConnection('c1', 'srv'), onConnection('c1', '/srv/a'), false],
    [onConnection('c1', 'srv'), onConnection('c2', 'srv'), false],
    [local('/data'), storage('data'), false],
  ])('%j contains %j: %s', (outer, inner, expected) => {
    expect(placeContains(outer, inner)).toBe(expected);
  });

  it('same place is containment both ways', () => {
    expect(samePlace(storage('b', 'x/'), storage('b', 'x'))).toBe(true);
    expect(samePlace(local('/a'), local('/a/b'))).toBe(false);
  });
});

describe('second copy', () => {
  it('counts two plans of the same folder writing to different buckets', () => {
    const a = plan('a', local('/data'), [target({ destination: storage('one') })]);
    const b = plan('b', local('/data'), [target({ destination: storage('two') })]);
    expect(hasSecondCopy(a, a.spec.targets[0]!, [a, b])).toBe(true);
    expect(hasSecondCopy(b, b.spec.targets[0]!, [a, b])).toBe(true);
  });

  it('does not count two destinations of one plan at the same place', () => {
    const a = plan('a', local('/data'), [target({ id: 't1', destination: storage('one', 'x/') }), target({ id: 't2', destination: storage('one', 'x/') })]);
    expect(hasSecondCopy(a, a.spec.targets[0]!, [a])).toBe(false);
  });

  it('counts another destination of the same plan and a plan that copies the backup on', () => {
    const a = plan('a', local('/data'), [target({ id: 't1', destination: storage('one') }), target({ id: 't2', destination: local('/usb') })]);
    expect(hasSecondCopy(a, a.spec.targets[0]!, [a])).toBe(true);
    const single = plan('s', local('/data'), [target({ destination: storage('one', 'docs/') })]);
    const onward = plan('o', storage('one', 'docs/'), [target({ destination: local('/usb') })]);
    expect(hasSecondCopy(single, single.spec.targets[0]!, [single])).toBe(false);
    expect(hasSecondCopy(single, single.spec.targets[0]!, [single, onward])).toBe(true);
  });

  it('compares database sources field by field', () => {
    const db = { kind: 'database', engine: 'mysql', host: 'h', port: 3306 } as DatabaseSource;
    const a = plan('a', db, [target({ destination: storage('one') })]);
    const b = plan('b', { ...db }, [target({ destination: storage('two') })]);
    const c = plan('c', { ...db, host: 'other' }, [target({ destination: storage('three') })]);
    expect(hasSecondCopy(a, a.spec.targets[0]!, [a, b])).toBe(true);
    expect(hasSecondCopy(a, a.spec.targets[0]!, [a, c])).toBe(false);
  });
});

describe('relative time', () => {
  const now = 1_000_000;
  it.each<[number | null, string]>([
    [null, 'never'],
    [0, 'never'],
    [now, 'in under a minute'],
    [now - 59, 'just now'],
    [now + 59, 'in under a minute'],
    [now - 60, '1 minute ago'],
    [now - 90, '2 minutes ago'],
    [now + 120, 'in 2 minutes'],
    [now - 3_600, '1 hour ago'],
    [now + 7_200, 'in 2 hours'],
    [now - 86_400, '1 day ago'],
    [now + 1.4 * 86_400, 'in 1 day'],
    [now - 3 * 86_400, '3 days ago'],
  ])('%s reads %s', (seconds, text) => {
    expect(relativeTime(seconds, now)).toBe(text);
  });

  // A key file saved a moment ago on a clock a little ahead still happened.
  it.each<[number | null, string]>([
    [null, 'never'],
    [now + 30, 'just now'],
    [now + 600, 'just now'],
    [now - 120, '2 minutes ago'],
  ])('an event at %s reads %s', (seconds, text) => {
    expect(pastTime(seconds, now)).toBe(text);
  });
});

describe('overdue', () => {
  it.each<[Schedule, number | null]>([
    [{ kind: 'manual' }, null],
    [{ kind: 'interval', minutes: 15 }, 172_800],
    [{ kind: 'interval', minutes: 1440 }, 259_200],
    [{ kind: 'interval', minutes: 2880 }, 518_400],
    [{ kind: 'daily', hour: 0, minute: 0 }, 259_200],
    [{ kind: 'weekly', weekday: 0, hour: 0, minute: 0 }, 864_000],
    [{ kind: 'monthly', day: 1, hour: 0, minute: 0 }, 3_456_000],
    [{ kind: 'yearly', month: 1, day: 1, hour: 0, minute: 0 }, 32_832_000],
  ])('limit of %j is %s', (schedule, limit) => {
    expect(overdueAfterSeconds(schedule)).toBe(limit);
  });

  const every15 = target({ schedule: { kind: 'interval', minutes: 15 } });
  const lastSuccess = 10_000;
  const withState = (fields: Partial<SyncJob> = {}) =>
    plan('a', local('/a'), [every15], {
      targets: [{ target_id: 't1', next_run: null, last_run: null, last_success_at: lastSuccess, last_source_bytes: null, blocked: null }],
      ...fields,
    });

  it('holds only past the limit, for enabled plans', () => {
    expect(isTargetOverdue(withState(), every15, lastSuccess + 172_800)).toBe(false);
    expect(isTargetOverdue(withState(), every15, lastSuccess + 172_801)).toBe(true);
    expect(isTargetOverdue(withState({ enabled: false }), every15, lastSuccess + 999_999)).toBe(false);
    expect(isOverdue(withState(), lastSuccess + 172_801)).toBe(true);
  });

  it('counts from the plan creation when it never succeeded', () => {
    const never = plan('a', local('/a'), [target()], { created_at: 5_000 });
    expect(isTargetOverdue(never, target(), 5_000 + 259_200)).toBe(false);
    expect(isTargetOverdue(never, target(), 5_000 + 259_201)).toBe(true);
    expect(targetState(never, 'missing')).toEqual({
      target_id: 'missing',
      next_run: null,
      last_run: null,
      last_success_at: null,
      last_source_bytes: null,
      blocked: null,
    });
  });
});

describe('connection paths', () => {
  it.each<[string, boolean, string | null]>([
    ['a/../b', true, null],
    ['~', true, ''],
    ['~/media/', true, 'media'],
    ['/srv/data', true, '/srv/data'],
    ['  \\share\\folder\\ ', false, 'share/folder'],
    ['/share/./x//y', false, 'share/x/y'],
  ])('%j over SFTP=%s is %j', (input, sftp, expected) => {
    expect(connectionPath(input, sftp)).toBe(expected);
  });

  it.each<[string, string, string]>([
    ['', 'a', 'a'],
    ['/', 'a', '/a'],
    ['/srv/', 'a', '/srv/a'],
    ['data', 'b', 'data/b'],
  ])('joins %j and %j', (base, name, expected) => {
    expect(joinPath(base, name)).toBe(expected);
  });
});
