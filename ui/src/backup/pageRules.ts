/** Rules of the backup page: progress texts, 3-2-1 cells, history lines, key-file names and central reports. */
import type { BucketProtection } from '../ipc/records';
import type { MachineReport, PlanReport, Place, RunRecord, Source, SyncJob, SyncProgress, Target } from '../ipc/backupRecords';
import { msg, t } from '../i18n/translate';
import { formatSize } from '../common/format';
import { overdueAfterSeconds, protectionKey } from '../common/backup/labels';

export { protectionKey };
import { csvText, type CsvCell } from './csv';

const SAME_WORD = new Set([
  msg('Scanning'),
  msg('Checking'),
  msg('Copying'),
  msg('Verifying'),
  msg('Restoring'),
  msg('Connecting'),
]);
const WORD_TEXTS: Record<string, string> = {
  Preparing: msg('Running the command first'),
  'Cleaning up': msg('Removing old copies'),
  Dumping: msg('Dumping the databases'),
};
const NAMED: Record<string, string> = {
  Dumping: msg('Dumping {name}'),
  Packing: msg('Packing {name}'),
  Copying: msg('Copying {name}'),
  Downloading: msg('Downloading {name}'),
};
const PREFIXED: Array<[string, string]> = [
  ['Snapshot of ', msg('Snapshot of {name}')],
  ['Merging the snapshot of ', msg('Merging the snapshot of {name}')],
  ['Waiting for the snapshot of ', msg('Waiting for the snapshot of {name}')],
];

/** The phase of a run as the page shows it. */
export function phaseText(phase: string): string {
  if (SAME_WORD.has(phase)) return t(phase);
  const word = WORD_TEXTS[phase];
  if (word) return t(word);
  for (const [prefix, text] of PREFIXED) if (phase.startsWith(prefix)) return t(text, { name: phase.slice(prefix.length) });
  const blank = phase.indexOf(' ');
  if (blank > 0 && blank < phase.length - 1) {
    const named = NAMED[phase.slice(0, blank)];
    if (named) return t(named, { name: phase.slice(blank + 1) });
  }
  return phase;
}

/** The bar's value in percent, or null for an indeterminate bar. */
export function progressPercent(progress: SyncProgress | null | undefined): number | null {
  if (!progress || !(progress.total_bytes > 0)) return null;
  return Math.min(100, (progress.bytes / progress.total_bytes) * 100);
}

export function progressCaption(progress: SyncProgress): string {
  const parts = [phaseText(progress.phase)];
  if (progress.total_bytes > 0)
    parts.push(t('{done} of {total}', { done: formatSize(progress.bytes), total: formatSize(progress.total_bytes) }));
  if (progress.total_transfers > 0)
    parts.push(t('{done} of {total} files', { done: progress.transfers, total: progress.total_transfers }));
  if (progress.speed && progress.speed > 0) parts.push(`${formatSize(progress.speed)}/s`);
  return parts.join(' · ');
}

/** A 3-2-1 cell: yes, no, or undetermined (null), with its explanation. */
export interface Cell {
  value: boolean | null;
  tip: string;
}

/** The protection reply of a storage destination: undefined while asked, null when it failed. */
export type ProtectionMap = ReadonlyMap<string, BucketProtection | null>;

export function oldVersionsCell(source: Source, target: Target, protection: ProtectionMap): Cell {
  if (target.engine === 'encrypted') return { value: true, tip: t('Encrypted snapshots keep earlier versions') };
  if (source.kind === 'database' || source.kind === 'image')
    return { value: true, tip: t('Each run is kept in its own dated folder') };
  if (target.dated_folders) return { value: target.keep >= 2, tip: t('Each run is kept in its own dated folder') };
  const place = target.destination;
  if (place.kind !== 'storage') {
    return {
      value: target.mode === 'mirror' ? true : null,
      tip: t('Replaced and deleted files are kept for 30 days in .ambrel-archive'),
    };
  }
  const reply = protection.get(protectionKey(place.profile_id, place.bucket));
  return {
    value: reply ? reply.versioning === 'Enabled' : null,
    tip: t('Bucket versioning keeps replaced and deleted files'),
  };
}

export function objectLockCell(place: Place, protection: ProtectionMap): Cell {
  const tip = t('Object Lock prevents deletion, even with a stolen key');
  if (place.kind !== 'storage') return { value: null, tip };
  const reply = protection.get(protectionKey(place.profile_id, place.bucket));
  return { value: reply && typeof reply.object_lock === 'boolean' ? reply.object_lock : null, tip };
}

/** The distinct storage buckets that the plans write to. */
export function storageDestinations(plans: readonly SyncJob[]): Array<{ key: string; profileId: string; bucket: string }> {
  const found = new Map<string, { key: string; profileId: string; bucket: string }>();
  for (const plan of plans)
    for (const target of plan.spec.targets) {
      const place = target.destination;
      if (place.kind !== 'storage' || !place.profile_id || !place.bucket) continue;
      const key = protectionKey(place.profile_id, place.bucket);
      if (!found.has(key)) found.set(key, { key, profileId: place.profile_id, bucket: place.bucket });
    }
  return [...found.values()];
}

/** How long a run took: seconds below a minute, else whole minutes. */
export function durationText(run: RunRecord): string | null {
  if (!run.finished_at) return null;
  const seconds = Math.max(0, run.finished_at - run.started_at);
  return seconds < 60 ? t('{count}s', { count: seconds }) : t('{count} min', { count: Math.round(seconds / 60) });
}

export function countsLine(run: RunRecord): string | null {
  if (!(run.copied_files > 0 || run.copied_bytes > 0 || run.archived_files > 0 || run.deleted_files > 0 || run.verify_mismatches > 0))
    return null;
  // An encrypted snapshot counts files new or changed since the last one, the data the backup grew
  // by after deduplication, and the old snapshots that retention removed.
  let line = run.snapshot_id
    ? t('{files} new or changed · {size} added to the encrypted backup · {removed} old snapshots removed', {
        files: run.copied_files,
        size: formatSize(run.copied_bytes),
        removed: run.deleted_files,
      })
    : t('{copied} copied ({size}) · {archived} kept in archive or as old versions · {deleted} deleted', {
        copied: run.copied_files,
        size: formatSize(run.copied_bytes),
        archived: run.archived_files,
        deleted: run.deleted_files,
      });
  if (run.verify_mismatches > 0) line += ` · ${t('{count} failed verification', { count: run.verify_mismatches })}`;
  return line;
}

/** The file name proposed for a repository's key file. */
export function keyFileName(repositoryName: string): string {
  // eslint-disable-next-line no-control-regex
  let name = repositoryName.replace(/[\\/:*?"<>|\u0000-\u001f]+/g, '-').replace(/\s+/g, ' ').trim();
  name = name.slice(0, 100);
  return `Ambervault - ${name || 'Ambervault'}.ambrelkey`;
}

export type Tone = 'error' | 'warning';
export interface Problem {
  text: string;
  tone: Tone;
}

const REPORT_STALE_SECONDS = 172_800;

export function planProblems(plan: PlanReport, now: number): Problem[] {
  const problems: Problem[] = [];
  if (plan.blocked) problems.push({ text: t('Stopped by the ransomware guard; waiting for review'), tone: 'error' });
  if (plan.last_status === 'failed') problems.push({ text: t('Last run failed'), tone: 'error' });
  const limit = overdueAfterSeconds(plan.schedule);
  if (limit !== null && plan.enabled && now - (plan.last_success_at ?? plan.created_at) > limit)
    problems.push({ text: t('Overdue'), tone: 'warning' });
  if (plan.schedule.kind === 'manual' || !plan.enabled) problems.push({ text: t('Not scheduled or paused'), tone: 'warning' });
  if (plan.direction !== 'from_ambrel' && !plan.second_copy) problems.push({ text: t('No second copy (3-2-1)'), tone: 'warning' });
  if (plan.key_saved === false) problems.push({ text: t('Key file not saved'), tone: 'error' });
  return problems;
}

/** The computer's own problems (not those of its plans). */
export function machineProblems(machine: MachineReport, now: number): Problem[] {
  const problems: Problem[] = [];
  if (now - machine.published_at > REPORT_STALE_SECONDS) problems.push({ text: t('No report for more than 2 days'), tone: 'warning' });
  if (machine.plans.length === 0) problems.push({ text: t('No backup plan'), tone: 'error' });
  return problems;
}

export function allProblems(machine: MachineReport, now: number): Problem[] {
  return [...machineProblems(machine, now), ...machine.plans.flatMap((plan) => planProblems(plan, now))];
}

const isoTime = (seconds: number | null | undefined) => (seconds ? new Date(seconds * 1000).toISOString() : '');
const joined = (problems: Problem[]) => problems.map((p) => p.text).join('; ');

/** The overview of all computers as CSV text. */
export function reportsCsv(machines: readonly MachineReport[], now: number): string {
  const rows: CsvCell[][] = [
    [t('Computer'), t('Last report'), t('Plan'), t('Kind of data'), t('Method'), t('Destination'), t('Last success'), t('Problems')],
  ];
  for (const machine of machines) {
    const reported = isoTime(machine.published_at);
    if (machine.plans.length === 0) {
      rows.push([machine.machine_name, reported, '', '', '', '', '', joined(machineProblems(machine, now))]);
      continue;
    }
    for (const plan of machine.plans)
      rows.push([
        machine.machine_name,
        reported,
        plan.name,
        plan.data_kind,
        plan.engine,
        plan.destination || `${plan.bucket}/${plan.prefix}`,
        isoTime(plan.last_success_at),
        joined(planProblems(plan, now)),
      ]);
  }
  return csvText(rows);
}
