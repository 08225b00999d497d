/** Rows of the object table: built from listings, merged across pages, filtered and sorted. */
import type { ObjectEntry, ObjectListing, SortDirection, SortField } from '../ipc/records';
import { lastPart } from '../common/format';

export interface Row {
  key: string;
  name: string;
  isFolder: boolean;
  size: number;
  /** Milliseconds since the epoch; 0 when unknown. The date text is made when the row is drawn. */
  modifiedTimestamp: number;
  storageClass: string;
}

export interface Sort {
  field: SortField;
  direction: SortDirection;
}

export const DEFAULT_SORT: Sort = { field: 'name', direction: 'asc' };

/** The last non-empty "/" segment of a key, or the key itself when it has none. */
export function nameOf(key: string): string {
  return lastPart(key) || key;
}

function timestampOf(text: string | null): number {
  const time = text ? Date.parse(text) : NaN;
  return Number.isFinite(time) ? time : 0;
}

export function folderRow(prefix: string): Row {
  return { key: prefix, name: nameOf(prefix), isFolder: true, size: 0, modifiedTimestamp: 0, storageClass: '' };
}

export function objectRow(entry: ObjectEntry): Row {
  return {
    key: entry.key,
    name: nameOf(entry.key),
    isFolder: false,
    size: entry.size,
    modifiedTimestamp: timestampOf(entry.last_modified),
    storageClass: entry.storage_class || 'STANDARD',
  };
}

export function listingRows(listing: Pick<ObjectListing, 'objects' | 'common_prefixes'>): Row[] {
  return [...listing.common_prefixes.map(folderRow), ...listing.objects.map(objectRow)];
}

/** A later page's entry wins for a key seen before; the order is the order keys were first seen. */
export function mergeListings(first: ObjectListing, next: ObjectListing): ObjectListing {
  const objects = new Map<string, ObjectEntry>();
  for (const entry of first.objects) objects.set(entry.key, entry);
  for (const entry of next.objects) objects.set(entry.key, entry);
  return {
    ...next,
    prefix: first.prefix,
    objects: [...objects.values()],
    common_prefixes: [...new Set([...first.common_prefixes, ...next.common_prefixes])],
  };
}

export function sortRows(rows: Row[], sort: Sort, collator: Intl.Collator): Row[] {
  const sign = sort.direction === 'desc' ? -1 : 1;
  const byField = (a: Row, b: Row): number => {
    switch (sort.field) {
      case 'size':
        return a.size - b.size;
      case 'date':
        return a.modifiedTimestamp - b.modifiedTimestamp;
      case 'class':
        return collator.compare(a.storageClass, b.storageClass);
      default:
        return collator.compare(a.name, b.name);
    }
  };
  return [...rows].sort((a, b) => {
    if (a.isFolder !== b.isFolder) return a.isFolder ? -1 : 1;
    return sign * byField(a, b);
  });
}

/** Clicking a column: the current field flips, a new one starts ascending for text and descending for numbers. */
export function nextSort(current: Sort, field: SortField): Sort {
  if (current.field === field) return { field, direction: current.direction === 'asc' ? 'desc' : 'asc' };
  return { field, direction: field === 'name' || field === 'class' ? 'asc' : 'desc' };
}

/** Objects whose key and folders whose prefix contain the text, ignoring case. */
export function filterRows(rows: Row[], text: string): Row[] {
  const needle = text.toLowerCase();
  if (!needle) return rows;
  return rows.filter((row) => row.key.toLowerCase().includes(needle));
}

export type RowIcon = 'folder' | 'image' | 'video' | 'audio' | 'pdf' | 'json' | 'code' | 'text' | 'archive' | 'other';

const ICONS: Array<[RowIcon, string[]]> = [
  ['image', ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'ico', 'avif', 'tif', 'tiff', 'heic']],
  ['video', ['mp4', 'webm', 'mov', 'mkv', 'avi', 'm4v', 'ogv']],
  ['audio', ['mp3', 'wav', 'ogg', 'flac', 'm4a', 'aac', 'opus']],
  ['pdf', ['pdf']],
  ['json', ['json', 'jsonl', 'ndjson']],
  [
    'code',
    ['js', 'jsx', 'ts', 'tsx', 'py', 'go', 'rs', 'java', 'c', 'h', 'cpp', 'hpp', 'cs', 'rb', 'php', 'sh', 'sql', 'html', 'css', 'xml', 'yaml', 'yml', 'toml'],
  ],
  ['text', ['txt', 'md', 'csv', 'log', 'ini', 'conf', 'env', 'tsv']],
  ['archive', ['zip', 'tar', 'gz', 'tgz', 'bz2', 'xz', '7z', 'rar', 'zst']],
];

/** The extension after the last ".", in lower case; none for names without one or starting with it. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function rowIcon(row: Pick<Row, 'isFolder' | 'name'>): RowIcon {
  if (row.isFolder) return 'folder';
  const extension = extensionOf(row.name);
  return ICONS.find(([, extensions]) => extensions.includes(extension))?.[0] ?? 'other';
}
