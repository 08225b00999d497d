import { beforeEach, describe, expect, it } from 'vitest';
import type { DatabaseSource, MachineReport, PlanReport, RunRecord } from '../src/ipc/backupRecords';
import type { BucketProtection } from '../src/ipc/records';
import { csvText } from '../src/backup/csv';
import {
  countsLine,
  durationText,
  keyFileName,
  machineProblems,
  objectLockCell,
  oldVersionsCell,
  phaseText,
  planProblems,
  progressCaption,
  progressPercent,
  protectionKey,
  reportsCsv,
  storageDestinations,
} from '../src/backup/pageRules';
import { useLanguageStore } from '../src/i18n/language';
import { plan, runRecord, target } from './support/backupFixtures';

beforeEach(() => useLanguageStore.setState({ language: 'en' }));

describe('progress', () => {
  it.each([
    ['Scanning', 'Scanning'],
    ['Preparing', 'Running the command first'],
    ['Cleaning up', 'Removing old copies'],
    ['Dumping', 'Dumping the databases'],
    ['Dumping erp', 'Dumping erp'],
    ['Packing vm 1', 'Packing vm 1'],
    ['Snapshot of web01', 'Snapshot of web01'],
    ['Merging the snapshot of web01', 'Merging the snapshot of web01'],
    ['Waiting for the snapshot of db', 'Waiting for the snapshot of db'],
    ['Uploading ', 'Uploading '],
    ['Something new', 'Something new'],
  ])('phase %j shows %j', (phase, text) => {
    expect(phaseText(phase)).toBe(text);
  });

  it('builds the bar and its caption', () => {
    const progress = { run_id: 'r', phase: 'Copying', bytes: 512, total_bytes: 1024, transfers: 3, total_transfers: 10, speed: 2048 };
    expect(progressPercent(progress)).toBe(50);
    expect(progressPercent({ ...progress, bytes: 4096 })).toBe(100);
    expect(progressPercent({ ...progress, total_bytes: 0 })).toBeNull();
    expect(progressPercent(null)).toBeNull();
    expect(progressCaption(progress)).toBe('Copying · 512 B of 1.0 KB · 3 of 10 files · 2.0 KB/s');
    expect(progressCaption({ ...progress, total_bytes: 0, total_transfers: 0, speed: null })).toBe('Copying');
  });
});

describe('3-2-1 cells', () => {
  const folder = { kind: 'local' as const, path: '/docs' };
  const versioned: BucketProtection = { bucket: 'b', versioning: 'Enabled', object_lock: true };
  const plainBucket: BucketProtection = { bucket: 'b', versioning: 'Suspended', object_lock: false };
  const protection = (reply: BucketProtection | null | undefined) =>
    new Map(reply === undefined ? [] : [[protectionKey('p1', 'backups'), reply]]);

  it.each<[string, Parameters<typeof target>[0], BucketProtection | null | undefined, boolean | null]>([
    ['snapshots', { engine: 'encrypted' }, undefined, true],
    ['dated folders keep 2', { dated_folders: true, keep: 2 }, undefined, true],
    ['dated folders keep 1', { dated_folders: true, keep: 1 }, undefined, false],
    ['mirror elsewhere', { destination: { kind: 'local', path: '/usb' }, mode: 'mirror' }, undefined, true],
    ['copy elsewhere', { destination: { kind: 'local', path: '/usb' } }, undefined, null],
    ['bucket being asked', {}, undefined, null],
    ['bucket failed', {}, null, null],
    ['versioned bucket', {}, versioned, true],
    ['plain bucket', {}, plainBucket, false],
  ])('old versions: %s', (_, fields, reply, value) => {
    expect(oldVersionsCell(folder, target({ destination: { kind: 'storage', profile_id: 'p1', bucket: 'backups', prefix: '' }, ...fields }), protection(reply)).value).toBe(value);
  });

  it('counts database and image sources as versioned', () => {
    expect(oldVersionsCell({ kind: 'database' } as DatabaseSource, target(), new Map()).value).toBe(true);
  });

  it('reads Object Lock only for answered buckets', () => {
    const place = { kind: 'storage' as const, profile_id: 'p1', bucket: 'backups', prefix: '' };
    expect(objectLockCell(place, protection(versioned)).value).toBe(true);
    expect(objectLockCell(place, protection(plainBucket)).value).toBe(false);
    expect(objectLockCell(place, protection(null)).value).toBeNull();
    expect(objectLockCell({ kind: 'local', path: '/x' }, protection(versioned)).value).toBeNull();
  });

  it('asks each bucket once', () => {
    const a = plan('a', folder, [target({ destination: { kind: 'storage', profile_id: 'p1', bucket: 'b', prefix: 'x/' } })]);
    const b = plan('b', folder, [
      target({ destination: { kind: 'storage', profile_id: 'p1', bucket: 'b', prefix: 'y/' } }),
      target({ destination: { kind: 'storage', profile_id: 'p2', bucket: 'b', prefix: '' } }),
      target({ destination: { kind: 'local', path: '/usb' } }),
    ]);
    expect(storageDestinations([a, b]).map((d) => d.key)).toEqual(['p1\nb', 'p2\nb']);
  });
});

describe('history lines', () => {
  const run = (fields: Partial<RunRecord>) => runRecord({ id: 'r', started_at: 1000, finished_at: null, ...fields });
  it.each<[number | null, string | null]>([
    [null, null],
    [900, '0s'],
    [1059, '59s'],
    [1060, '1 min'],
    [1000 + 150, '3 min'],
  ])('finished at %s lasted %s', (finished, text) => {
    expect(durationText(run({ finished_at: finished }))).toBe(text);
  });

  it('shows counts only when something happened', () => {
    expect(countsLine(run({}))).toBeNull();
    expect(countsLine(run({ copied_files: 2, copied_bytes: 2048, archived_files: 1, deleted_files: 0, verify_mismatches: 1 }))).toBe(
      '2 copied (2.0 KB) · 1 kept in archive or as old versions · 0 deleted · 1 failed verification',
    );
    // An encrypted run that changed nothing still adds a little repository data: named as such.
    expect(countsLine(run({ snapshot_id: 'f'.repeat(64), copied_files: 0, copied_bytes: 351, deleted_files: 1 }))).toBe(
      '0 new or changed · 351 B added to the encrypted backup · 1 old snapshots removed',
    );
  });
});

describe('key file names', () => {
  it.each([
    ['a/b:c', 'Ambervault - a-b-c.ambrelkey'],
    ['  Ke\ttoán   2024 ', 'Ambervault - Ke-toán 2024.ambrelkey'],
    ['***', 'Ambervault - -.ambrelkey'],
    ['', 'Ambervault - Ambervault.ambrelkey'],
    ['x'.repeat(150), `Ambervault - ${'x'.repeat(100)}.ambrelkey`],
  ])('%j gives %j', (name, file) => {
    expect(keyFileName(name)).toBe(file);
  });
});

const now = 10_000_000;
function report(fields: Partial<PlanReport> = {}): PlanReport {
  return {
    id: 'p',
    name: 'Docs',
    data_kind: 'business_data',
    engine: 'files',
    source: '/docs',
    destination: 'Office › b/docs/',
    bucket: 'b',
    prefix: 'docs/',
    enabled: true,
    blocked: false,
    schedule: { kind: 'daily', hour: 2, minute: 0 },
    created_at: now - 1000,
    last_status: 'completed',
    last_success_at: now - 100,
    second_copy: true,
    key_saved: null,
    ...fields,
  };
}
function machine(fields: Partial<MachineReport> = {}): MachineReport {
  return { machine_id: 'm', machine_name: 'PC-1', published_at: now - 60, os: 'Linux', app_version: '1.0', plans: [report()], ...fields };
}
const texts = (problems: Array<{ text: string; tone: string }>) => problems.map((p) => `${p.tone}:${p.text}`);

describe('problems of reported computers', () => {
  it('flags a report older than 2 days, not one exactly 2 days old', () => {
    expect(texts(machineProblems(machine({ published_at: now - 172_800 }), now))).toEqual([]);
    expect(texts(machineProblems(machine({ published_at: now - 172_801 }), now))).toEqual(['warning:No report for more than 2 days']);
    expect(texts(machineProblems(machine({ plans: [] }), now))).toEqual(['error:No backup plan']);
  });

  it.each<[string, Partial<PlanReport>, string[]]>([
    ['healthy', {}, []],
    [
      'every problem, in order',
      { blocked: true, last_status: 'failed', last_success_at: now - 259_201, second_copy: false, key_saved: false },
      [
        'error:Stopped by the ransomware guard; waiting for review',
        'error:Last run failed',
        'warning:Overdue',
        'warning:No second copy (3-2-1)',
        'error:Key file not saved',
      ],
    ],
    ['at the overdue limit', { last_success_at: now - 259_200 }, []],
    ['never succeeded, counts from creation', { last_success_at: null, created_at: now - 259_201 }, ['warning:Overdue']],
    ['paused', { enabled: false, last_success_at: now - 999_999 }, ['warning:Not scheduled or paused']],
    ['manual', { schedule: { kind: 'manual' } }, ['warning:Not scheduled or paused']],
    ['copy from object storage needs no second copy', { second_copy: false, direction: 'from_ambrel' }, []],
    ['key not known', { key_saved: null }, []],
  ])('%s', (_, fields, expected) => {
    expect(texts(planProblems(report(fields), now))).toEqual(expected);
  });
});

describe('CSV', () => {
  it('quotes every cell, doubles quotes and ends each row with CR LF after a byte-order mark', () => {
    expect(csvText([['a', 'say "hi"', null, undefined, 3]])).toBe('\uFEFF"a","say ""hi""","","","3"\r\n');
  });

  it.each([
    ['=SUM(A1)', `"'=SUM(A1)"`],
    ['+1', `"'+1"`],
    ['-2', `"'-2"`],
    ['@cmd', `"'@cmd"`],
    ['\tx', `"'\tx"`],
    ['\rx', `"'\rx"`],
    ['=HYPERLINK("http://x")', `"'=HYPERLINK(""http://x"")"`],
    ['a=b', '"a=b"'],
  ])('guards %j against formulas', (value, cell) => {
    expect(csvText([[value]])).toBe(`\uFEFF${cell}\r\n`);
  });

  it('writes the overview: one row per plan, one per computer without plans', () => {
    const text = reportsCsv(
      [
        machine({ published_at: 1_700_000_000, plans: [report({ name: '=evil', last_success_at: null, created_at: 1_700_000_000, destination: '' }), report({ last_success_at: 1_700_000_000 })] }),
        machine({ machine_name: 'Empty "box"', plans: [], published_at: 1_600_000_000 }),
      ],
      1_700_000_100,
    );
    const rows = text.slice(1).split('\r\n');
    expect(rows[0]).toBe('"Computer","Last report","Plan","Kind of data","Method","Destination","Last success","Problems"');
    expect(rows[1]).toBe(`"PC-1","2023-11-14T22:13:20.000Z","'=evil","business_data","files","b/docs/","",""`);
    expect(rows[2]).toBe('"PC-1","2023-11-14T22:13:20.000Z","Docs","business_data","files","Office › b/docs/","2023-11-14T22:13:20.000Z",""');
    expect(rows[3]).toBe('"Empty ""box""","2020-09-13T12:26:40.000Z","","","","","","No report for more than 2 days; No backup plan"');
    expect(rows[4]).toBe('');
  });
});
