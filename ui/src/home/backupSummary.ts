/** The home page's summary of all backup plans. */
import type { SyncJob } from '../ipc/backupRecords';
import type { BucketProtection } from '../ipc/records';
import { hasSecondCopy, isOverdue, protectionKey, targetState } from '../common/backup/labels';

export type Attention = 'blocked' | 'failed' | 'overdue';

export interface BackupSummary {
  sources: number;
  current: number;
  secondCopy: number;
  locked: number;
  versioned: number;
  unchecked: number;
  attention: Array<{ plan: SyncJob; reason: Attention }>;
  lastBackupAt: number | null;
}

/** `protection` holds the answer for each bucket that could be read. */
export function backupSummary(plans: readonly SyncJob[], protection: ReadonlyMap<string, BucketProtection>, now: number): BackupSummary {
  const count = (test: (plan: SyncJob) => boolean) => plans.filter(test).length;
  const storageOf = (plan: SyncJob) =>
    plan.spec.targets.flatMap((target) =>
      target.destination.kind === 'storage' ? [{ target, key: protectionKey(target.destination.profile_id, target.destination.bucket) }] : [],
    );
  const overdue = (plan: SyncJob) => isOverdue(plan, now);
  const attention: BackupSummary['attention'] = [];
  for (const reason of ['blocked', 'failed', 'overdue'] as const)
    for (const plan of plans) {
      if (!plan.enabled || attention.some((entry) => entry.plan === plan)) continue;
      const states = plan.spec.targets.map((target) => targetState(plan, target.id));
      const hit =
        reason === 'blocked'
          ? states.some((state) => state.blocked)
          : reason === 'failed'
            ? states.some((state) => state.last_run?.status === 'failed')
            : overdue(plan);
      if (hit) attention.push({ plan, reason });
    }
  const successes = plans.flatMap((plan) => plan.targets.map((state) => state.last_success_at ?? 0));
  const last = Math.max(0, ...successes);
  return {
    sources: plans.length,
    current: count((plan) => plan.spec.targets.every((target) => !!targetState(plan, target.id).last_success_at) && !overdue(plan)),
    secondCopy: count((plan) => plan.spec.targets.some((target) => hasSecondCopy(plan, target, plans))),
    locked: count((plan) => storageOf(plan).some(({ key }) => protection.get(key)?.object_lock === true)),
    versioned: count(
      (plan) =>
        plan.spec.source.kind === 'database' ||
        plan.spec.source.kind === 'image' ||
        plan.spec.targets.some(
          (target) =>
            target.engine === 'encrypted' ||
            (target.dated_folders && target.keep >= 2) ||
            (target.destination.kind === 'storage' &&
              protection.get(protectionKey(target.destination.profile_id, target.destination.bucket))?.versioning === 'Enabled'),
        ),
    ),
    unchecked: count((plan) => storageOf(plan).some(({ key }) => !protection.has(key))),
    attention,
    lastBackupAt: last > 0 ? last : null,
  };
}
