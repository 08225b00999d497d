/**
 * The cloud's REST API through the back end's guarded proxy, and the cloud transfers. The account
 * store and the cloud pages both call it.
 */
import type { CloudAnswer, CloudPreview } from '../../ipc/records';
import { AmbrelError, errorOf, transportError } from './errors';
import { call as command, isSuccess } from './accountApi';

export interface Project {
  id: string;
  name?: string;
}

export interface AccessRule {
  resourceType?: string;
  scope?: string;
  resourceId?: string;
  path?: string;
  actions?: string[];
  expireTime?: string | null;
}

export interface Access {
  fullAccess?: boolean;
  enforced?: boolean;
  actions?: string[];
  rules?: AccessRule[];
}

export interface Bucket {
  name: string;
  objects?: number;
  sizeBytes?: number;
  createdAt?: string;
}

export interface CloudObject {
  key: string;
  sizeBytes?: number;
  lastModified?: string;
  contentType?: string;
}

export interface ListingPage {
  objects: CloudObject[];
  prefixes: string[];
  nextPageToken: string;
}

export interface DeleteAnswer {
  succeeded?: number;
  errors?: Array<{ key?: string; code?: string; message?: string }>;
  nextStartAfter?: string;
}

export interface Grant {
  id: string;
  version?: number | string;
  subject?: string;
  actions?: string[];
  preset?: string;
  expireTime?: string | null;
  expired?: boolean;
  inherited?: boolean;
  resourceId?: string;
  path?: string;
}

export interface Member {
  id: string;
  email: string;
  name: string;
  role: string;
}

export interface Organization {
  id: string;
  name: string;
  slug: string;
  status: string;
  role: string;
}

export interface DownloadItem {
  key: string;
  folder?: boolean;
  size?: number;
}

type Json = Record<string, unknown>;

const isObject = (value: unknown): value is Json => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

/** A count or size: the API may send 64-bit numbers as decimal text. */
function count(value: unknown): number | undefined {
  const number = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  return typeof number === 'number' && Number.isFinite(number) ? number : undefined;
}

function withCounts<T extends object>(record: T, fields: Array<keyof T>): T {
  const out = { ...record };
  for (const field of fields) {
    const value = count(out[field]);
    if (value === undefined) delete out[field];
    else (out as Record<keyof T, unknown>)[field] = value;
  }
  return out;
}

let sessionLost: () => void = () => {};

/** Called whenever a call finds the session gone; the account store signs the user out then. */
export function whenSessionLost(handler: () => void): void {
  sessionLost = handler;
}

interface RestOptions {
  body?: unknown;
  idempotencyKey?: string;
  iam?: boolean;
}

/** One REST call; a failed command or a non-2xx answer throws an `AmbrelError`. */
export async function rest(method: 'GET' | 'POST' | 'PATCH' | 'DELETE', path: string, options: RestOptions = {}): Promise<Json | undefined> {
  let answer: CloudAnswer;
  try {
    answer = await command('ambrel_request', {
      method,
      path,
      // The body goes as a JSON value, not as its text: the back end writes it compactly with the
      // members in byte order, so a text here would reach the server as a quoted string.
      body: options.body ?? null,
      idempotencyKey: options.idempotencyKey ?? null,
      target: options.iam ? 'iam' : null,
    });
  } catch (failure) {
    const error = transportError(failure);
    if (error.code === 'NO_SESSION') sessionLost();
    throw error;
  }
  if (!isSuccess(answer.status)) throw errorOf(answer);
  if (answer.status === 204 || answer.body.trim() === '') return undefined;
  try {
    const parsed = JSON.parse(answer.body) as unknown;
    return isObject(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

const seg = encodeURIComponent;
const storageBase = (project: string) => `/api/v1/projects/${seg(project)}/object-storage`;
const bucketBase = (project: string, bucket: string) => `${storageBase(project)}/buckets/${seg(bucket)}`;
const query = (entries: Array<[string, string | number]>) =>
  entries.map(([key, value]) => `${key}=${seg(String(value))}`).join('&');
const newKey = () => crypto.randomUUID();

const MEMBER_PAGES = 50;

function firstText(record: Json, names: string[]): string {
  for (const name of names) {
    const value = record[name];
    if (typeof value === 'string' && value.trim() !== '') return value;
  }
  return '';
}

/** The entries of one members page: a list, or the first list among the known fields. */
function memberEntries(page: unknown): unknown[] {
  if (Array.isArray(page)) return page;
  if (!isObject(page)) return [];
  for (const field of ['items', 'data', 'users', 'members']) if (Array.isArray(page[field])) return page[field];
  return isObject(page.data) ? list(page.data.items) : [];
}

export function memberOf(entry: unknown): Member | null {
  if (!isObject(entry)) return null;
  let record: Json = entry;
  if (isObject(entry.user)) {
    const user = entry.user;
    record = { ...user, userId: text(user.id) || entry.userId, role: entry.role };
  }
  const id = firstText(record, ['id', 'userId', 'user_id', 'sub']);
  if (!id) return null;
  return {
    id,
    role: firstText(record, ['role']),
    email: firstText(record, ['email', 'username']),
    name: firstText(record, ['name', 'fullName', 'full_name', 'displayName', 'display_name']),
  };
}

export function organizationsOf(body: Json | undefined): Organization[] {
  return list<unknown>(body?.memberships).flatMap((membership) => {
    if (!isObject(membership) || !isObject(membership.organization)) return [];
    const organization = membership.organization;
    const id = text(organization.id);
    if (!id) return [];
    const slug = text(organization.slug);
    return [{ id, name: text(organization.name) || slug || id, slug, status: text(organization.status), role: text(membership.role) }];
  });
}

function listingOf(body: Json | undefined): ListingPage {
  return {
    objects: list<CloudObject>(body?.objects).map((object) => withCounts(object, ['sizeBytes'])),
    prefixes: list<string>(body?.prefixes),
    nextPageToken: text(body?.nextPageToken),
  };
}

export const storageApi = {
  projects: async (): Promise<Project[]> => list<Project>((await rest('GET', '/api/v1/me/projects'))?.items),
  projectAccess: async (project: string): Promise<Access> =>
    (await rest('GET', `/api/v1/projects/${seg(project)}/my-access`)) ?? {},
  bucketAccess: async (project: string, bucket: string, path: string): Promise<Access> =>
    (await rest('GET', `/api/v1/projects/${seg(project)}/my-access/bucket/${seg(bucket)}?${query([['path', path]])}`)) ?? {},
  buckets: async (project: string): Promise<Bucket[]> =>
    list<Bucket>((await rest('GET', `${storageBase(project)}/buckets`))?.items).map((bucket) => withCounts(bucket, ['objects', 'sizeBytes'])),
  createBucket: async (project: string, name: string): Promise<Partial<Bucket>> =>
    (await rest('POST', `${storageBase(project)}/buckets`, { body: { name, acl: 'private' } })) ?? {},
  objects: async (project: string, bucket: string, prefix: string, pageToken?: string, pageSize = 200): Promise<ListingPage> => {
    const entries: Array<[string, string | number]> = [
      ['prefix', prefix],
      ['pageSize', pageSize],
    ];
    if (pageToken) entries.push(['pageToken', pageToken]);
    return listingOf(await rest('GET', `${bucketBase(project, bucket)}/objects?${query(entries)}`));
  },
  createFolder: async (project: string, bucket: string, key: string): Promise<void> => {
    await rest('POST', `${bucketBase(project, bucket)}/objects:createFolder`, { body: { key } });
  },
  deleteKeys: async (project: string, bucket: string, keys: string[]): Promise<DeleteAnswer> =>
    (await rest('POST', `${bucketBase(project, bucket)}/objects:delete`, { body: { keys } })) ?? {},
  deletePrefix: async (project: string, bucket: string, prefix: string, startAfter: string): Promise<DeleteAnswer> =>
    (await rest('POST', `${bucketBase(project, bucket)}/objects:delete`, { body: { prefix, startAfter } })) ?? {},
  deleteAll: async (project: string, bucket: string, startAfter?: string): Promise<DeleteAnswer> =>
    (await rest('POST', `${bucketBase(project, bucket)}/objects:delete`, {
      body: startAfter ? { allObjects: true, startAfter } : { allObjects: true },
    })) ?? {},
  deleteBucket: async (project: string, bucket: string): Promise<void> => {
    await rest('DELETE', bucketBase(project, bucket));
  },
  grants: async (project: string, bucket: string, path: string): Promise<Grant[]> =>
    list<Grant>(
      (
        await rest(
          'GET',
          `/api/v1/projects/${seg(project)}/access-grants?${query([
            ['resourceType', 'bucket'],
            ['resourceId', bucket],
            ['path', path],
            ['pageSize', 200],
          ])}`,
        )
      )?.items,
    ),
  createGrant: async (project: string, grant: Json): Promise<void> => {
    await rest('POST', `/api/v1/projects/${seg(project)}/access-grants`, { body: grant, idempotencyKey: newKey() });
  },
  updateGrant: async (project: string, id: string, change: Json): Promise<void> => {
    await rest('PATCH', `/api/v1/projects/${seg(project)}/access-grants/${seg(id)}`, { body: change });
  },
  deleteGrant: async (project: string, id: string): Promise<void> => {
    await rest('DELETE', `/api/v1/projects/${seg(project)}/access-grants/${seg(id)}`);
  },
  members: async (organization: string): Promise<Member[]> => {
    const members: Member[] = [];
    let token = '';
    for (let page = 0; page < MEMBER_PAGES; page++) {
      const base = `/api/v1/organizations/${seg(organization)}/users?pageSize=100`;
      const body = await rest('GET', token ? `${base}&${query([['pageToken', token]])}` : base, { iam: true });
      for (const entry of memberEntries(body)) {
        const member = memberOf(entry);
        if (member) members.push(member);
      }
      token = text(body?.nextPageToken);
      if (!token) break;
    }
    return members;
  },
};

export async function listOrganizations(): Promise<Organization[]> {
  return organizationsOf(await rest('GET', '/api/v1/me/organizations', { iam: true }));
}

/** Makes a storage-only user for an e-mail outside the organisation; answers the user's id. */
export async function shareWithEmail(organization: string, email: string): Promise<string> {
  const body = await rest('POST', `/api/v1/organizations/${seg(organization)}/storage-users`, {
    body: { email },
    iam: true,
    idempotencyKey: newKey(),
  });
  const user = isObject(body?.user) ? body.user : {};
  const id = [body?.userId, body?.user_id, body?.id, user.id].map(text).find((value) => value !== '');
  if (!id) throw new AmbrelError('The answer has no user id', { status: 502, code: 'BAD_ANSWER' });
  return id;
}

export async function removeStorageUser(organization: string, user: string): Promise<void> {
  await rest('DELETE', `/api/v1/organizations/${seg(organization)}/storage-users/${seg(user)}`, {
    iam: true,
    idempotencyKey: newKey(),
  });
}

/** The organisation role of people added from outside by e-mail. */
export const STORAGE_USER_ROLE = 'org.storage-user';

export const fileApi = {
  queueDownload: (projectId: string, bucket: string, items: DownloadItem[], basePrefix: string, localDir: string) =>
    command('ambrel_queue_download', { projectId, bucket, items, basePrefix, localDir }),
  queueUpload: (projectId: string, bucket: string, prefix: string, paths: string[]) =>
    command('ambrel_queue_upload', { projectId, bucket, prefix, paths }),
  openPreview: (projectId: string, bucket: string, key: string): Promise<CloudPreview> =>
    command('ambrel_preview_open', { projectId, bucket, key }),
  closePreview: (id: string) => command('ambrel_preview_close', { id }),
  openWithApp: (projectId: string, bucket: string, key: string) => command('ambrel_open_with_app', { projectId, bucket, key }),
};
