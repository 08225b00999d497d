/** Speeds, progress, phases and durations of transfers as the transfer views show them. */
import { msg, t } from '../i18n/translate';
import type { TransferJob } from '../ipc/records';
import { folderOf } from '../common/format';

export function transferSpeed(job: Pick<TransferJob, 'status' | 'bytes_per_second'>): number {
  const speed = job.bytes_per_second;
  return job.status === 'InProgress' && Number.isFinite(speed) && speed > 0 ? speed : 0;
}

export function totalTransferSpeed(jobs: TransferJob[], type?: TransferJob['transfer_type']): number {
  return jobs
    .filter((job) => !job.is_group_root && (!type || job.transfer_type === type))
    .reduce((sum, job) => sum + transferSpeed(job), 0);
}

/** A row's size: the total when known, else what a completed job moved. */
export function jobSize(job: TransferJob): number {
  if (job.total_bytes > 0) return job.total_bytes;
  return job.status === 'Completed' ? job.processed_bytes : 0;
}

export function jobPercent(job: TransferJob): number {
  if (job.status === 'Completed') return 100;
  return job.total_bytes > 0 ? Math.min(100, (job.processed_bytes / job.total_bytes) * 100) : 0;
}

/** Every byte is sent but the job still runs: a multipart upload is being completed on the server. */
export function isFinishing(job: TransferJob): boolean {
  return job.status === 'InProgress' && job.total_bytes > 0 && job.processed_bytes >= job.total_bytes;
}

/** A URL import whose size is not known until it completes. */
export function hasUnknownTotal(job: TransferJob): boolean {
  return job.url_import !== null && job.url_import !== undefined && job.total_bytes <= 0 && job.status !== 'Completed';
}

const TRANSLATED_PHASES = [msg('Fetching source'), msg('Retrying source'), msg('Uploading to S3')];

export function transferPhaseLabel(phase: string): string {
  return TRANSLATED_PHASES.includes(phase) ? t(phase) : phase;
}

/** The folder a folder upload went to, from its group name "s3://bucket/P" and its keys. */
export function uploadedFolder(bucket: string, groupName: string | null | undefined, keys: string[]): string {
  const fallback = () => {
    let folder = keys.length ? folderOf(keys[0] ?? '') : '';
    while (folder && !keys.every((key) => key.startsWith(folder))) folder = folderOf(folder.slice(0, -1));
    return folder;
  };
  const marker = `s3://${bucket}/`;
  if (!groupName?.startsWith(marker)) return fallback();
  const prefix = groupName.slice(marker.length);
  if (!keys.every((key) => key.startsWith(prefix))) return fallback();
  if (prefix !== '' && !prefix.endsWith('/')) {
    return keys.every((key) => key.startsWith(`${prefix}/`)) ? `${prefix}/` : fallback();
  }
  const firstParts = keys.map((key) => key.slice(prefix.length).split('/')[0] ?? '');
  const first = firstParts[0];
  if (
    first !== undefined &&
    first !== '' &&
    firstParts.every((part) => part === first) &&
    keys.every((key) => key.length > prefix.length + first.length)
  ) {
    return `${prefix}${first}/`;
  }
  return prefix;
}

/** Elapsed time of a finished download. */
export function downloadDuration(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)}ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)}s`;
  if (ms < 3_600_000) return `${Math.floor(ms / 60_000)}m ${Math.floor((ms % 60_000) / 1000)}s`;
  return `${Math.floor(ms / 3_600_000)}h ${Math.floor((ms % 3_600_000) / 60_000)}m`;
}

/** Elapsed time of a finished upload: hours, minutes and seconds, leading zeros left out. */
export function uploadDuration(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)}ms`;
  const total = Math.floor(ms / 1000);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  const parts = [];
  if (hours) parts.push(`${hours}h`);
  if (hours || minutes) parts.push(`${minutes}m`);
  parts.push(`${seconds}s`);
  return parts.join(' ');
}
