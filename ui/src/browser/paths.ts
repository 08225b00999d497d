/** Folder paths of the storage browser: breadcrumbs, paste targets and local paths. */
import { nameOf } from './rows';

/** The folder above a prefix, with its trailing "/"; empty at the root and just below it. */
export function parentPrefix(prefix: string): string {
  const trimmed = prefix.replace(/\/$/, '');
  const slash = trimmed.lastIndexOf('/');
  return slash < 0 ? '' : trimmed.slice(0, slash + 1);
}

export interface Crumb {
  label: string;
  /** The folder it opens; null for the collapsed entry. */
  prefix: string | null;
}

export const CRUMB_LIMIT = 4;

/** The bucket, then one entry per folder; more than four show the first and the last two. */
export function breadcrumbs(bucket: string, prefix: string): Crumb[] {
  const crumbs: Crumb[] = [{ label: bucket, prefix: '' }];
  let path = '';
  for (const segment of prefix.split('/').filter(Boolean)) {
    path += `${segment}/`;
    crumbs.push({ label: segment, prefix: path });
  }
  if (crumbs.length <= CRUMB_LIMIT) return crumbs;
  return [crumbs[0] as Crumb, { label: '…', prefix: null }, ...crumbs.slice(-2)];
}

export interface PasteSource {
  bucket: string;
  region: string;
  key: string;
  isFolder: boolean;
}

/** Where a clipboard entry lands; pasting into its own folder makes a copy named with the time. */
export function pasteDestination(
  entry: PasteSource,
  target: { bucket: string; region: string; prefix: string },
  now: number,
): string {
  const name = nameOf(entry.key);
  const suffix = entry.isFolder ? '/' : '';
  const key = `${target.prefix}${name}${suffix}`;
  if (key !== entry.key || target.bucket !== entry.bucket || target.region !== entry.region) return key;
  const dot = name.lastIndexOf('.');
  const renamed = dot < 0 ? `${name}-${now}` : `${name.slice(0, dot)}-${now}.${name.slice(dot + 1)}`;
  return `${target.prefix}${renamed}${suffix}`;
}

/** Joins a local folder and a name with the folder's own separator. */
export function joinLocalPath(folder: string, name: string): string {
  const base = folder.replace(/[/\\]+$/, '');
  const rest = name.replace(/^[/\\]+/, '');
  const separator = base.includes('\\') && !base.includes('/') ? '\\' : '/';
  return `${base}${separator}${rest}`;
}

/** A typed folder or file name may not contain a slash of either kind. */
export function hasSlash(name: string): boolean {
  return /[/\\]/.test(name);
}
