/** The "s3://bucket[@region][/path]" locations typed on the home page, and the places of recent items. */
import type { HistoryItem } from '../common/stores/history';
import { bucketRoute } from '../common/routes';
import { folderOf } from '../common/format';

export interface DirectLocation {
  bucket: string;
  /** The region typed after "@", if any. */
  region: string | null;
  /** The folder with its trailing "/", or a file name kept as typed; empty for the bucket. */
  prefix: string;
}

const LOCATION = /^s3:\/\/([a-z0-9][a-z0-9.-]{1,61}[a-z0-9])(?:@([a-z0-9-]+))?(?:\/(.*))?$/is;
const FILE_NAME = /\.[a-z0-9]{2,10}$/i;

export function parseDirectLocation(text: string): DirectLocation | null {
  const match = LOCATION.exec(text);
  if (!match) return null;
  const [, bucket = '', region, path = ''] = match;
  const typedSlash = path.endsWith('/');
  const trimmed = typedSlash ? path.slice(0, -1) : path;
  const prefix = !trimmed ? '' : !typedSlash && FILE_NAME.test(trimmed) ? trimmed : `${trimmed}/`;
  return { bucket, region: region ?? null, prefix };
}

/** The location as kept in the recent paths: with "@region" only when one was typed. */
export function recentPathOf(location: DirectLocation): string {
  return `s3://${location.bucket}${location.region ? `@${location.region}` : ''}/${location.prefix}`;
}

/** Where a recent item or favourite opens: its folder, or the folder of a file. */
export function historyItemRoute(item: HistoryItem, region: string | null): string {
  const prefix = item.isFolder ? item.key : folderOf(item.key);
  return bucketRoute(item.bucket, region, prefix);
}

export const MINUTE_MS = 60_000;
export const HOUR_MS = 3_600_000;
export const DAY_MS = 86_400_000;

export type Age = { unit: 'now' } | { unit: 'minutes' | 'hours'; count: number } | { unit: 'date' };

/** How long ago something was opened, as the recent page words it. */
export function ageOf(timestamp: number, now: number): Age {
  const elapsed = now - timestamp;
  if (elapsed < MINUTE_MS) return { unit: 'now' };
  if (elapsed < HOUR_MS) return { unit: 'minutes', count: Math.floor(elapsed / MINUTE_MS) };
  if (elapsed < DAY_MS) return { unit: 'hours', count: Math.floor(elapsed / HOUR_MS) };
  return { unit: 'date' };
}
