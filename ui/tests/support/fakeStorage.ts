/**
 * Buckets and objects kept in memory, answering the storage commands as the back end does:
 * folder listings in pages with continuation tokens and sorting, search, folders, copy, move,
 * delete, bucket management and the queueing of transfers.
 */
import type { Handlers } from './fakeHost';
import type { ObjectEntry, ObjectListing, SortDirection, SortField } from '../../src/ipc/records';

export interface StoredObject {
  key: string;
  size: number;
  lastModified: string;
  storageClass: string | null;
}

export interface StorageState {
  buckets: Map<string, Map<string, StoredObject>>;
  policies: Map<string, string>;
  uploads: Array<{
    bucket: string;
    key?: string;
    prefix?: string;
    localPath?: string;
    paths?: string[];
    replaceEtag?: string;
    replaceEtags?: Record<string, string>;
  }>;
  downloads: Array<{ bucket: string; key: string; localPath: string; folder: boolean }>;
}

const PAGE_KEYS = 1000;

const etagOf = (key: string) => `"etag-${key}"`;
const versionsSent = (replaceEtags: Record<string, string> | undefined) =>
  replaceEtags && Object.keys(replaceEtags).length ? { replaceEtags } : {};

/** `count` objects spread over a few folders, with sizes and dates that differ. */
export function sampleObjects(count: number): StoredObject[] {
  const objects: StoredObject[] = [];
  for (let i = 0; i < count; i += 1) {
    const folder = i % 10 === 0 ? 'docs/' : '';
    objects.push({
      key: `${folder}file-${String(i).padStart(4, '0')}.txt`,
      size: ((i * 7919) % 5000) + 1,
      lastModified: new Date(Date.UTC(2024, 0, 1) + i * 60_000).toISOString(),
      storageClass: null,
    });
  }
  return objects;
}

export function storageBackEnd(start: Record<string, StoredObject[]>, options: { pageKeys?: number } = {}) {
  const pageKeys = options.pageKeys ?? PAGE_KEYS;
  const state: StorageState = {
    buckets: new Map(Object.entries(start).map(([name, objects]) => [name, new Map(objects.map((o) => [o.key, o]))])),
    policies: new Map(),
    uploads: [],
    downloads: [],
  };
  const bucket = (name: string) => {
    const found = state.buckets.get(name);
    if (!found) throw 'The specified bucket does not exist';
    return found;
  };
  const entry = (o: StoredObject): ObjectEntry => ({ key: o.key, size: o.size, last_modified: o.lastModified, storage_class: o.storageClass });

  const folderLevel = (name: string, prefix: string, delimiter: string) => {
    const objects: ObjectEntry[] = [];
    const prefixes = new Set<string>();
    for (const o of [...bucket(name).values()].sort((a, b) => (a.key < b.key ? -1 : 1))) {
      if (!o.key.startsWith(prefix)) continue;
      const rest = o.key.slice(prefix.length);
      const cut = delimiter ? rest.indexOf(delimiter) : -1;
      if (cut >= 0) prefixes.add(prefix + rest.slice(0, cut + 1));
      else if (o.key !== prefix || !delimiter) objects.push(entry(o));
    }
    return { objects, prefixes: [...prefixes] };
  };

  const sorted = (objects: ObjectEntry[], field: SortField | null, direction: SortDirection | null) => {
    if (!field || (field === 'name' && direction !== 'desc')) return objects;
    const sign = direction === 'desc' ? -1 : 1;
    const value = (o: ObjectEntry) =>
      field === 'size' ? o.size : field === 'date' ? (o.last_modified ?? '') : field === 'class' ? (o.storage_class ?? '') : o.key;
    return [...objects].sort((a, b) => (value(a) < value(b) ? -sign : value(a) > value(b) ? sign : 0));
  };

  const copyKeys = (from: string, source: string, to: string, destination: string, remove: boolean) => {
    const objects = bucket(from);
    const target = bucket(to);
    const moved = source.endsWith('/') ? [...objects.values()].filter((o) => o.key.startsWith(source)) : [objects.get(source)];
    if (moved.some((o) => o === undefined) || moved.length === 0) throw `The specified key does not exist: ${source}`;
    for (const o of moved as StoredObject[]) {
      const key = destination + o.key.slice(source.length);
      target.set(key, { ...o, key });
      if (remove) objects.delete(o.key);
    }
  };

  const handlers: Handlers = {
    list_buckets_with_regions: () =>
      [...state.buckets.keys()].map((name) => ({
        name,
        region: 'us-east-1',
        creation_date: '2024-01-01T00:00:00Z',
        object_count: null,
        total_size: null,
        total_size_formatted: null,
      })),
    list_objects: ({ bucketName, prefix, delimiter, continuationToken, sortField, sortDirection }) => {
      const level = folderLevel(bucketName, prefix ?? '', delimiter ?? '/');
      const objects = sorted(level.objects, sortField, sortDirection);
      const start = continuationToken ? Number(continuationToken.slice(1)) : 0;
      const end = start + pageKeys;
      const next = end < objects.length ? `t${end}` : null;
      const answer: ObjectListing = {
        objects: objects.slice(start, end),
        common_prefixes: start === 0 ? level.prefixes : [],
        next_continuation_token: next,
        is_truncated: next !== null,
        prefix: prefix ?? '',
        bucket_region: null,
      };
      return answer;
    },
    search_objects: ({ bucketName, query, prefix }) => {
      const all = [...bucket(bucketName).values()].filter((o) => o.key.startsWith(prefix ?? ''));
      const matches = all.filter((o) => o.key.toLowerCase().includes(query.toLowerCase())).map(entry);
      return { objects: matches, scanned_objects: all.length, is_truncated: false };
    },
    put_object: ({ bucketName, key, localPath }) => {
      bucket(bucketName).set(key, { key, size: localPath ? 100 : 0, lastModified: new Date().toISOString(), storageClass: null });
      return null;
    },
    copy_object: (a) => {
      copyKeys(a.sourceBucket, a.sourceKey, a.destinationBucket, a.destinationKey, false);
      return null;
    },
    move_object: (a) => {
      copyKeys(a.sourceBucket, a.sourceKey, a.destinationBucket, a.destinationKey, true);
      return null;
    },
    delete_objects: ({ bucketName, keys }) => {
      for (const key of keys) bucket(bucketName).delete(key);
      return null;
    },
    // An object's ETag here is "etag-" and its key, in quotes.
    get_object_metadata: ({ bucketName, key }) => {
      const o = bucket(bucketName).get(key);
      if (!o) throw `The object ${key} does not exist.`;
      return { key, size: o.size, last_modified: o.lastModified, content_type: null, e_tag: etagOf(key), storage_class: o.storageClass, user_metadata: {} };
    },
    read_taken_versions: ({ bucketName, key, folder }) => {
      const found = [...bucket(bucketName).keys()].filter((stored) => (folder ? stored.startsWith(`${key}/`) : stored === key));
      return Object.fromEntries(found.map((stored) => [stored, etagOf(stored)]));
    },
    queue_upload: ({ bucketName, key, localPath, replaceEtag }) => {
      state.uploads.push({ bucket: bucketName, key, localPath, ...(replaceEtag ? { replaceEtag } : {}) });
      return `upload-${state.uploads.length}`;
    },
    queue_folder_upload: ({ bucketName, prefix, localPath, replaceEtags }) => {
      state.uploads.push({ bucket: bucketName, prefix, localPath, ...versionsSent(replaceEtags) });
      return 3;
    },
    queue_dropped_upload: ({ bucket: name, prefix, paths, replaceEtags }) => {
      state.uploads.push({ bucket: name, prefix, paths, ...versionsSent(replaceEtags) });
      return paths.length;
    },
    queue_download: ({ bucketName, key, localPath }) => {
      state.downloads.push({ bucket: bucketName, key, localPath, folder: false });
      return `download-${state.downloads.length}`;
    },
    queue_folder_download: ({ bucketName, prefix, localPath }) => {
      state.downloads.push({ bucket: bucketName, key: prefix, localPath, folder: true });
      return 2;
    },
    create_bucket: ({ bucketName }) => {
      if (state.buckets.has(bucketName)) throw 'Could not create bucket: the name is taken';
      state.buckets.set(bucketName, new Map());
      return null;
    },
    delete_bucket: ({ bucketName, confirmation }) => {
      if (confirmation !== bucketName) throw 'Type the bucket name exactly to confirm deletion.';
      if (bucket(bucketName).size) throw 'Could not delete bucket. It must be empty, including object versions and delete markers';
      state.buckets.delete(bucketName);
      return null;
    },
    get_bucket_policy: ({ bucketName }) => state.policies.get(bucketName) ?? null,
    put_bucket_policy: ({ bucketName, policy, expectedPolicy }) => {
      if ((state.policies.get(bucketName) ?? null) !== expectedPolicy)
        throw 'The bucket policy changed since it was opened. Reload it before saving.';
      if (policy === null) state.policies.delete(bucketName);
      else state.policies.set(bucketName, policy);
      return null;
    },
    sync_bucket_protection: ({ bucket: name }) => ({ bucket: name, versioning: null, object_lock: false }),
  };
  return { state, handlers };
}
