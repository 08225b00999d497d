/** Backup plans and destinations for the tests, with the fields that matter set by each case. */
import type { Place, RunRecord, SyncJob, Target } from '../../src/ipc/backupRecords';

const storage = (bucket: string, prefix = '', profile_id = 'p1'): Place => ({ kind: 'storage', profile_id, bucket, prefix });

export function target(fields: Partial<Target> = {}): Target {
  return {
    id: 't1',
    destination: storage('backups', 'docs/'),
    schedule: { kind: 'daily', hour: 2, minute: 0 },
    engine: 'files',
    mode: 'copy',
    skip_existing: false,
    dated_folders: false,
    encrypt_files: false,
    retention: { last: 0, daily: 7, weekly: 4, monthly: 12, yearly: 5 },
    keep: 7,
    bandwidth_kib: 0,
    ...fields,
  };
}

export function plan(id: string, source: SyncJob['spec']['source'], targets: Target[], fields: Partial<SyncJob> = {}): SyncJob {
  return {
    id,
    spec: {
      name: id,
      source,
      targets,
      include: [],
      exclude: [],
      guard: { max_changed_percent: 20, max_changed_files: 500 },
      data_kind: 'business_data',
      before_command: '',
      use_vss: false,
    },
    enabled: true,
    created_at: 1_000,
    targets: [],
    running: [],
    has_source_secret: false,
    ...fields,
  };
}

export function runRecord(fields: Partial<RunRecord> & { id: string }): RunRecord {
  return {
    job_id: null,
    target_id: null,
    name: 'Run',
    trigger: 'manual',
    status: 'completed',
    started_at: Math.floor(Date.now() / 1000) - 600,
    finished_at: Math.floor(Date.now() / 1000) - 540,
    message: null,
    copied_files: 0,
    copied_bytes: 0,
    archived_files: 0,
    deleted_files: 0,
    verify_mismatches: 0,
    guard: null,
    ...fields,
  };
}
