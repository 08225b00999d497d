/** Sizes, speeds, times and locations of transfers as the pages show them. */
import { msg, t } from '../i18n/translate';
import type { Profile, TransferJob, TransferStatus } from '../ipc/records';
import { AMBREL_S3_ENDPOINT } from '../common/constants';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

function scaled(value: number): { value: number; unit: number } {
  let unit = 0;
  while (unit < UNITS.length - 1 && value >= 1024 ** (unit + 1)) unit += 1;
  return { value: value / 1024 ** unit, unit };
}

/** A byte count with one decimal in 1024-based units; "0 B" for zero. */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  const { value, unit } = scaled(bytes);
  return `${value.toFixed(1)} ${UNITS[unit]}`;
}

export function formatTransferSpeed(bytesPerSecond: number): string {
  if (!Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return '0 B/s';
  const { value, unit } = scaled(bytesPerSecond);
  return `${unit === 0 ? Math.round(value).toString() : value.toFixed(1)} ${UNITS[unit]}/s`;
}

export const isFailed = (status: TransferStatus): status is { Failed: string } =>
  typeof status === 'object' && status !== null && 'Failed' in status;
export const failureMessage = (status: TransferStatus): string | undefined =>
  isFailed(status) ? status.Failed : undefined;
export const isActive = (status: TransferStatus): boolean => status === 'Pending' || status === 'InProgress';
export const isFinished = (status: TransferStatus): boolean =>
  status === 'Completed' || status === 'Cancelled' || isFailed(status);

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

/** A URL import whose size is not known until it completes. */
export function hasUnknownTotal(job: TransferJob): boolean {
  return job.url_import !== null && job.url_import !== undefined && job.total_bytes <= 0 && job.status !== 'Completed';
}

export function folderOf(key: string): string {
  const slash = key.lastIndexOf('/');
  return slash < 0 ? '' : key.slice(0, slash + 1);
}

export function lastPart(key: string): string {
  const trimmed = key.endsWith('/') ? key.slice(0, -1) : key;
  return trimmed.slice(trimmed.lastIndexOf('/') + 1);
}

export const s3Uri = (bucket: string, key = '') => `s3://${bucket}/${key}`;
export const displayLocation = (bucket: string, folder: string) => `${bucket}/${folder}`;

const TRANSLATED_PHASES = [msg('Fetching source'), msg('Retrying source'), msg('Uploading to S3')];

export function transferPhaseLabel(phase: string): string {
  return TRANSLATED_PHASES.includes(phase) ? t(phase) : phase;
}

/** A web link to an object or folder at the profile's endpoint. */
export function endpointLink(profile: Profile, bucket: string, key: string): string {
  const path = key
    .split('/')
    .map((part) => encodeURIComponent(part))
    .join('/');
  const credential = profile.credential_type;
  if (credential.type !== 'CustomEndpoint') {
    return `https://${bucket}.s3.${profile.region || 'us-east-1'}.amazonaws.com/${path}`;
  }
  let endpoint = credential.endpoint_url.trim() || AMBREL_S3_ENDPOINT;
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(endpoint)) endpoint = `https://${endpoint}`;
  const url = new URL(endpoint);
  const base = url.pathname.replace(/\/+$/, '');
  if (profile.path_style === false) return `${url.protocol}//${bucket}.${url.host}${base}/${path}`;
  return `${url.protocol}//${url.host}${base}/${bucket}/${path}`;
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
