/**
 * The backup part of the fake back end: plans, connections, runs, encrypted backups and central
 * reports kept in memory, answering as the plan commands do.
 */
import type {
  BackupSettings,
  Connection,
  GuardReport,
  KeyFileSummary,
  MachineReport,
  Repository,
  RunRecord,
  Snapshot,
  SyncJob,
  TargetState,
} from '../../src/ipc/backupRecords';
import type { BucketProtection } from '../../src/ipc/records';
import type { Handlers } from './fakeHost';
import { runRecord } from './backupFixtures';

export { runRecord };

export interface BackupStart {
  plans?: SyncJob[];
  connections?: Connection[];
  history?: RunRecord[];
  repositories?: Repository[];
  settings?: BackupSettings;
  machines?: MachineReport[];
  snapshots?: Record<string, Snapshot[]>;
  keyFiles?: Record<string, KeyFileSummary>;
  protection?: Record<string, BucketProtection>;
  folders?: Record<string, string[]>;
}

export const NOW = () => Math.floor(Date.now() / 1000);

export function guardReport(fields: Partial<GuardReport> = {}): GuardReport {
  return {
    reasons: ['412 files would be replaced (38%), above the limit of 20%.'],
    source_files: 1084,
    source_bytes: 5_400_000,
    destination_files: 1080,
    new_files: 4,
    updated_files: 412,
    deleted_files: 0,
    samples: ['invoices/2024/march.xlsx.locked', 'READ_ME_TO_DECRYPT.txt'],
    ...fields,
  };
}

export function backupBackEnd(start: BackupStart = {}) {
  const state = {
    plans: [...(start.plans ?? [])],
    connections: [...(start.connections ?? [])],
    history: [...(start.history ?? [])],
    repositories: [...(start.repositories ?? [])],
    settings: start.settings ?? { reporting: null, host_name: 'office-pc' },
    machines: start.machines ?? [],
    csv: [] as Array<{ path: string; text: string }>,
    keysSaved: [] as Array<{ repositoryId: string; path: string }>,
  };
  let counter = 0;
  const next = (prefix: string) => `${prefix}-${++counter}`;
  const findPlan = (id: string) => {
    const plan = state.plans.find((p) => p.id === id);
    if (!plan) throw 'Backup plan not found. Refresh the list.';
    return plan;
  };
  const replacePlan = (plan: SyncJob) => {
    state.plans = state.plans.map((p) => (p.id === plan.id ? plan : p));
  };
  const startRun = (plan: SyncJob, targetId: string, trigger: string) => {
    const runId = next('run');
    const stateOf = plan.targets.find((s) => s.target_id === targetId);
    const targets = plan.targets.map((s) => (s.target_id === targetId ? { ...s, blocked: null } : s));
    if (!stateOf) targets.push(blankState(targetId));
    replacePlan({ ...plan, targets, running: [...plan.running, { run_id: runId, target_id: targetId, progress: null }] });
    state.history = [
      runRecord({
        id: runId,
        job_id: plan.id,
        target_id: targetId,
        name: plan.spec.name,
        trigger,
        status: 'running',
        message: 'Waiting to start.',
        finished_at: null,
        started_at: NOW(),
      }),
      ...state.history,
    ];
    return runId;
  };
  const finishRun = (runId: string, status: string) => {
    state.history = state.history.map((run) => (run.id === runId ? { ...run, status, finished_at: NOW() } : run));
    state.plans = state.plans.map((plan) => ({ ...plan, running: plan.running.filter((r) => r.run_id !== runId) }));
  };

  const handlers: Handlers = {
    sync_list_jobs: () => state.plans,
    sync_list_connections: () => state.connections,
    sync_list_history: ({ jobId }) => (jobId ? state.history.filter((run) => run.job_id === jobId) : state.history),
    backup_list_repositories: () => state.repositories,
    backup_get_settings: () => state.settings,
    sync_engine_status: () => ({ available: true, error: null, encrypted_available: true }),
    collector_list: () => [],
    sync_bucket_protection: ({ profileId, bucket }) => {
      const reply = start.protection?.[`${profileId}/${bucket}`];
      if (!reply) throw 'S3 error: AccessDenied';
      return reply;
    },
    list_destination_buckets: () => ['backups', 'reports'],
    list_destination_folders: ({ bucket, prefix }) => start.folders?.[`${bucket}/${prefix}`] ?? [],
    sync_list_folders: ({ path }) => start.folders?.[`conn:${path}`] ?? [],
    sync_save_job: ({ id, spec }) => {
      const targets = spec.targets.map((target) => ({ ...target, id: target.id || next('target') }));
      if (id) {
        const plan = { ...findPlan(id), spec: { ...spec, targets } };
        replacePlan(plan);
        return plan;
      }
      const plan: SyncJob = {
        id: next('plan'),
        spec: { ...spec, targets },
        enabled: true,
        created_at: NOW(),
        targets: targets.map((t) => blankState(t.id)),
        running: [],
        has_source_secret: false,
      };
      state.plans = [...state.plans, plan];
      return plan;
    },
    sync_delete_job: ({ id }) => {
      if (findPlan(id).running.length) throw 'This plan is running. Cancel it first.';
      state.plans = state.plans.filter((p) => p.id !== id);
      return null;
    },
    sync_set_job_enabled: ({ id, enabled }) => {
      replacePlan({ ...findPlan(id), enabled });
      return null;
    },
    sync_run_job: ({ id, targetId }) => {
      const plan = findPlan(id);
      const ids = targetId ? [targetId] : plan.spec.targets.map((t) => t.id);
      for (const target of ids) startRun(findPlan(id), target, 'manual');
      return null;
    },
    sync_approve_blocked: ({ id, targetId }) => {
      startRun(findPlan(id), targetId, 'approved');
      return null;
    },
    sync_cancel_run: ({ id }) => {
      const [planId, targetId] = id.split('/');
      const runs = state.plans.flatMap((plan) =>
        plan.running.filter((run) => (plan.id === planId && (!targetId || run.target_id === targetId)) || run.run_id === id).map((r) => r.run_id),
      );
      const standalone = state.history.filter((run) => run.id === id && run.status === 'running').map((run) => run.id);
      if (runs.length + standalone.length === 0) throw 'This run has already finished.';
      for (const run of [...runs, ...standalone]) finishRun(run, 'cancelled');
      return null;
    },
    sync_save_connection: ({ input }) => {
      const saved: Connection = { id: input.id ?? next('conn'), name: input.name, kind: input.kind, has_secret: !!input.secret };
      state.connections = [...state.connections.filter((c) => c.id !== saved.id), saved];
      return saved;
    },
    sync_test_connection: () => ['backups', 'media'],
    sync_delete_connection: ({ id }) => {
      const users = state.plans.filter((plan) => JSON.stringify(plan.spec).includes(`"connection_id":"${id}"`)).map((p) => p.spec.name);
      if (users.length) throw `This connection is used by ${users.join(', ')}. Change those plans first.`;
      state.connections = state.connections.filter((c) => c.id !== id);
      return null;
    },
    sync_restore: ({ request }) => {
      if (request.target.kind === 'local' && request.target.path.startsWith('/media/usb'))
        throw `Folder ${request.target.path} is not available. Connect the drive or choose another folder.`;
      state.history = [
        runRecord({ id: next('restore'), name: `Restore ${request.bucket}/${request.prefix}`, trigger: 'restore', status: 'running', finished_at: null }),
        ...state.history,
      ];
      return null;
    },
    backup_list_snapshots: ({ repositoryId }) => start.snapshots?.[repositoryId] ?? [],
    backup_restore_snapshot: ({ request }) => {
      state.history = [
        runRecord({ id: next('restore'), name: `Restore ${request.snapshot_id || 'current'}`, trigger: 'restore', status: 'running', finished_at: null }),
        ...state.history,
      ];
      return null;
    },
    backup_save_key_file: ({ repositoryId, path }) => {
      state.keysSaved.push({ repositoryId, path });
      state.repositories = state.repositories.map((r) => (r.id === repositoryId ? { ...r, key_saved_at: NOW() } : r));
      return null;
    },
    backup_read_key_file: ({ path }) => {
      const summary = start.keyFiles?.[path];
      if (!summary) throw 'This file is not an Ambervault key file.';
      return summary;
    },
    backup_import_key_file: ({ path, place }) => {
      const summary = start.keyFiles?.[path];
      if (!summary) throw 'This file is not an Ambervault key file.';
      const repository: Repository = {
        id: next('repo'),
        name: summary.name,
        place,
        format: summary.format === 'files' ? 'files' : 'snapshots',
        fingerprint: summary.fingerprint,
        key_saved_at: NOW(),
        imported: true,
        has_key: true,
        plans: [],
      };
      state.repositories = [...state.repositories, repository];
      return repository;
    },
    backup_forget_repository: ({ id }) => {
      state.repositories = state.repositories.filter((r) => r.id !== id);
      return null;
    },
    backup_save_reporting: ({ place, machineName }) => {
      const reporting = { place, machine_id: 'm-1', machine_name: machineName, last_published_at: null, last_error: null };
      state.settings = { ...state.settings, reporting };
      return reporting;
    },
    reports_publish_now: () => {
      const at = NOW();
      if (state.settings.reporting) state.settings = { ...state.settings, reporting: { ...state.settings.reporting, last_published_at: at } };
      return at;
    },
    reports_list_machines: () => state.machines,
    docs_save_csv: ({ path, text }) => {
      state.csv.push({ path, text });
      return null;
    },
  };
  return { state, handlers, finishRun };
}

export function blankState(targetId: string): TargetState {
  return { target_id: targetId, next_run: null, last_run: null, last_success_at: null, last_source_bytes: null, blocked: null };
}
