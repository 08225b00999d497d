/** Sizes, speeds, object names and links as every page shows them. */
import type { Profile } from '../ipc/records';
import { AMBREL_S3_ENDPOINT } from './constants';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

function scaled(value: number): { value: number; unit: number } {
  let unit = 0;
  while (unit < UNITS.length - 1 && value >= 1024 ** (unit + 1)) unit += 1;
  return { value: value / 1024 ** unit, unit };
}

/** Whole bytes have no decimal, as in the back end's run notes; larger units one decimal. */
function scaledText(amount: number): string {
  if (!Number.isFinite(amount) || amount <= 0) return '0 B';
  const { value, unit } = scaled(amount);
  return `${unit === 0 ? Math.round(value).toString() : value.toFixed(1)} ${UNITS[unit]}`;
}

/** A byte count in 1024-based units: "403 B", "1.5 MB"; "0 B" for zero. */
export const formatSize = (bytes: number): string => scaledText(bytes);

const SIZE_IN_TEXT = new RegExp(`\\b(\\d+(?:\\.\\d+)?) (${UNITS.join('|')})\\b`, 'g');

/**
 * A back-end text with its sizes written as `formatSize` writes them, so that one card never shows
 * two styles. A size that the text rounded from one of `exact` (byte counts of the same record) is
 * written from that count, without rounding twice; any other from the value in the text.
 */
export function withShownSizes(text: string, exact: readonly number[] = []): string {
  return text.replace(SIZE_IN_TEXT, (_whole, number: string, unit: string) => {
    const scale = 1024 ** UNITS.indexOf(unit);
    const value = Number(number);
    const decimals = number.split('.')[1]?.length ?? 0;
    const from = exact.find((bytes) => Math.abs(bytes / scale - value) <= 0.5 * 10 ** -decimals + 1e-9);
    return formatSize(from ?? Math.round(value * scale));
  });
}

export const formatTransferSpeed = (bytesPerSecond: number): string => `${scaledText(bytesPerSecond)}/s`;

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
