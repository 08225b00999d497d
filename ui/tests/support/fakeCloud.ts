/**
 * The cloud account's side of the fake host: sign-in with a code, organisations, projects with
 * their access, buckets, listings, grants and members in memory, answering as the back end's
 * commands answer (a cloud status, its JSON body as text and a request id).
 */
import type { Access, Bucket, CloudObject, Grant, Member } from '../../src/common/cloudAccount/cloudApi';
import type { CloudAnswer } from '../../src/ipc/records';
import type { Handlers } from './fakeHost';

export const GOOD_CODE = '123456';

export interface CloudProject {
  id: string;
  name: string;
  access: Access;
  buckets: Bucket[];
  /** Objects per bucket. */
  objects: Record<string, CloudObject[]>;
}

export interface CloudOrganization {
  id: string;
  name: string;
  projects: CloudProject[];
  members: Member[];
}

export interface CloudStart {
  email?: string;
  password?: string;
  mfa?: boolean;
  signedIn?: boolean;
  organizations: CloudOrganization[];
  grants?: Grant[];
  /** The organisation signed in to; the first one otherwise. */
  org?: string;
  /** Organisations whose switch is refused with 403. */
  forbidden?: string[];
}

const answer = (status: number, body: unknown = {}): CloudAnswer => ({
  status,
  body: body === undefined ? '' : JSON.stringify(body),
  requestId: `req-${status}`,
});
const failure = (status: number, code: string, details: Record<string, unknown> = {}) =>
  answer(status, { error: { code, message: code, details } });

export function fakeCloud(start: CloudStart) {
  const state = {
    signedIn: start.signedIn ?? false,
    pendingMfa: false,
    org: start.org ?? start.organizations[0]?.id ?? '',
    organizations: start.organizations,
    grants: [...(start.grants ?? [])],
    requests: [] as Array<{ method: string; path: string; body: unknown; target: string | null | undefined }>,
    queued: { uploads: [] as unknown[], downloads: [] as unknown[] },
    previews: { open: [] as string[], closed: [] as string[] },
    opened: [] as string[],
  };
  const email = start.email ?? 'lan@example.com';
  const org = () => state.organizations.find((o) => o.id === state.org);
  const claims = () => ({ sub: 'user-1', email, name: 'Lan Nguyen', org_id: state.org, organization: org()?.name });
  const signedIn = () => answer(200, { signedIn: true, claims: claims() });
  const project = (id: string) => org()?.projects.find((p) => p.id === id);

  const route = (method: string, path: string, body: unknown): CloudAnswer => {
    const url = new URL(path, 'http://cloud');
    const parts = url.pathname.split('/').map(decodeURIComponent);
    const q = (name: string) => url.searchParams.get(name) ?? '';
    const p = project(parts[4] ?? '');
    if (method === 'GET' && url.pathname === '/api/v1/me/projects')
      return answer(200, { items: (org()?.projects ?? []).map(({ id, name }) => ({ id, name })) });
    if (method === 'GET' && url.pathname === '/api/v1/me/organizations')
      return answer(200, {
        memberships: state.organizations.map((o) => ({ role: 'member', organization: { id: o.id, name: o.name, slug: o.id, status: 'active' } })),
      });
    if (method === 'GET' && parts[3] === 'organizations' && parts[5] === 'users')
      return answer(200, { items: state.organizations.find((o) => o.id === parts[4])?.members ?? [] });
    if (method === 'POST' && parts[3] === 'organizations' && parts[5] === 'storage-users') {
      const target = state.organizations.find((o) => o.id === parts[4]);
      const id = `outside-${(target?.members.length ?? 0) + 1}`;
      target?.members.push({ id, email: (body as { email: string }).email, name: '', role: 'org.storage-user' });
      return answer(201, { userId: id });
    }
    if (!p) return failure(404, 'NOT_FOUND');
    const rest = parts.slice(5);
    if (method === 'GET' && rest[0] === 'my-access' && rest.length === 1) return answer(200, p.access);
    if (method === 'GET' && rest[0] === 'my-access' && rest[1] === 'bucket') return answer(200, p.access);
    if (rest[0] === 'access-grants') {
      if (method === 'GET')
        return answer(200, { items: state.grants.filter((g) => g.resourceId === q('resourceId') && (g.path ?? '') === q('path')) });
      if (method === 'POST') {
        const grant = { id: `grant-${state.grants.length + 1}`, version: 1, ...(body as object) } as Grant;
        state.grants.push(grant);
        return answer(201, grant);
      }
      if (method === 'DELETE') {
        state.grants = state.grants.filter((g) => g.id !== rest[1]);
        return answer(204, undefined);
      }
      return answer(200, {});
    }
    if (rest[0] !== 'object-storage' || rest[1] !== 'buckets') return failure(404, 'NOT_FOUND');
    const bucket = rest[2];
    if (!bucket) {
      if (method === 'GET') return answer(200, { items: p.buckets });
      const name = (body as { name: string }).name;
      if (p.buckets.some((b) => b.name === name)) return failure(409, 'CONFLICT', { reason: 'BUCKET_EXISTS' });
      p.buckets.push({ name, objects: 0, sizeBytes: 0, createdAt: '2026-12-01T08:00:00Z' });
      p.objects[name] = [];
      return answer(201, { name });
    }
    const objects = p.objects[bucket];
    if (!objects) return failure(404, 'NOT_FOUND');
    if (method === 'GET' && rest[3] === 'objects') {
      const prefix = q('prefix');
      const below = objects.filter((o) => o.key.startsWith(prefix) && o.key !== prefix);
      const prefixes = [...new Set(below.map((o) => o.key.slice(prefix.length)).filter((k) => k.includes('/')).map((k) => prefix + k.slice(0, k.indexOf('/') + 1)))];
      if (prefix && objects.every((o) => !o.key.startsWith(prefix))) return failure(404, 'NOT_FOUND');
      return answer(200, { objects: below.filter((o) => !o.key.slice(prefix.length).includes('/')), prefixes, nextPageToken: '' });
    }
    if (method === 'POST' && rest[3] === 'objects:createFolder') {
      objects.push({ key: (body as { key: string }).key, sizeBytes: 0 });
      return answer(200, {});
    }
    if (method === 'POST' && rest[3] === 'objects:delete') {
      const request = body as { keys?: string[]; prefix?: string; allObjects?: boolean };
      const gone = objects.filter((o) =>
        request.keys ? request.keys.includes(o.key) : request.allObjects ? true : o.key.startsWith(request.prefix ?? '\0'),
      );
      p.objects[bucket] = objects.filter((o) => !gone.includes(o));
      return answer(200, { succeeded: gone.length, errors: [], nextStartAfter: '' });
    }
    if (method === 'DELETE' && rest.length === 3) {
      if (objects.length > 0) return failure(409, 'CONFLICT', { reason: 'BUCKET_NOT_EMPTY' });
      p.buckets = p.buckets.filter((b) => b.name !== bucket);
      delete p.objects[bucket];
      return answer(204, undefined);
    }
    return failure(404, 'NOT_FOUND');
  };

  const needSession = <T>(work: () => T): T => {
    if (!state.signedIn) throw 'no session';
    return work();
  };

  const handlers: Handlers = {
    ambrel_account_info: () => ({ configured: true, account: state.signedIn ? { signedIn: true, claims: claims() } : null }),
    ambrel_restore: () => null,
    ambrel_login: ({ email: typed, password }) => {
      if (typed !== email || password !== (start.password ?? 'secret-pass')) return failure(401, 'INVALID_CREDENTIALS');
      if (start.mfa) {
        state.pendingMfa = true;
        return answer(200, { signedIn: false, step: 'mfa', methods: ['totp'] });
      }
      state.signedIn = true;
      return signedIn();
    },
    ambrel_mfa_verify: ({ code }) => {
      if (!state.pendingMfa) return answer(200, { signedIn: false, step: 'expired' });
      if (code !== GOOD_CODE) return failure(401, 'INVALID_CODE');
      state.pendingMfa = false;
      state.signedIn = true;
      return signedIn();
    },
    ambrel_login_cancel: () => {
      state.pendingMfa = false;
      return null;
    },
    ambrel_logout: () => {
      state.signedIn = false;
      return null;
    },
    ambrel_switch_organization: ({ organizationId }) =>
      needSession(() => {
        if (start.forbidden?.includes(organizationId)) return failure(403, 'FORBIDDEN');
        state.org = organizationId;
        return signedIn();
      }),
    ambrel_request: ({ method, path, body, target }) =>
      needSession(() => {
        state.requests.push({ method, path, body, target });
        return route(method, path, body);
      }),
    ambrel_queue_upload: (args) =>
      needSession(() => {
        state.queued.uploads.push(args);
        return args.paths.length;
      }),
    ambrel_queue_download: (args) =>
      needSession(() => {
        state.queued.downloads.push(args);
        return args.items.length;
      }),
    ambrel_preview_open: ({ key }) =>
      needSession(() => {
        const id = `preview-${state.previews.open.length + 1}`;
        state.previews.open.push(key);
        const text = key.endsWith('.txt');
        return { id, url: `data:text/plain,${encodeURIComponent(`Contents of ${key}`)}`, contentType: text ? 'text/plain' : 'image/png', size: 2048, name: key };
      }),
    ambrel_preview_close: ({ id }) => {
      state.previews.closed.push(id);
      return null;
    },
    ambrel_open_with_app: ({ key }) =>
      needSession(() => {
        state.opened.push(key);
        return null;
      }),
  };
  return { state, handlers };
}

/** A small organisation: an admin project with two buckets, a folder and files of various ages. */
export function sampleOrganizations(now: number = Date.now()): CloudOrganization[] {
  const ago = (hours: number) => new Date(now - hours * 3_600_000).toISOString();
  return [
    {
      id: 'org-a',
      name: 'Công ty Đông Á',
      members: [
        { id: 'user-1', email: 'lan@example.com', name: 'Lan Nguyen', role: 'admin' },
        { id: 'user-2', email: 'minh@example.com', name: 'Minh Tran', role: 'member' },
      ],
      projects: [
        {
          id: 'proj-a',
          name: 'Main',
          access: { fullAccess: true, enforced: true, actions: [], rules: [] },
          buckets: [
            { name: 'invoices', objects: 3, sizeBytes: 6144, createdAt: '2026-11-02T08:00:00Z' },
            { name: 'photos', objects: 1, sizeBytes: 1_048_576, createdAt: '2026-10-01T08:00:00Z' },
          ],
          objects: {
            invoices: [
              { key: '2026/', sizeBytes: 0 },
              { key: '2026/march.txt', sizeBytes: 2048, lastModified: ago(2), contentType: 'text/plain' },
              { key: 'readme.txt', sizeBytes: 2048, lastModified: ago(30), contentType: 'text/plain' },
              { key: 'budget.xlsx', sizeBytes: 2048, lastModified: ago(24 * 40) },
            ],
            photos: [{ key: 'beach.png', sizeBytes: 1_048_576, lastModified: ago(24 * 20), contentType: 'image/png' }],
          },
        },
      ],
    },
    {
      id: 'org-b',
      name: 'Beta Ltd',
      members: [{ id: 'user-1', email: 'lan@example.com', name: 'Lan Nguyen', role: 'member' }],
      projects: [
        {
          id: 'proj-b',
          name: 'Shared',
          access: {
            fullAccess: false,
            enforced: true,
            actions: ['view', 'list', 'read'],
            rules: [
              { resourceType: 'bucket', scope: 'resource', resourceId: 'reports', path: 'q4/', actions: ['view', 'list', 'read'], expireTime: null },
              { resourceType: 'bucket', scope: 'resource', resourceId: 'reports', path: 'summary.pdf', actions: ['view', 'read'] },
            ],
          },
          buckets: [{ name: 'reports', createdAt: '2026-09-01T08:00:00Z' }],
          objects: {
            reports: [
              { key: 'q4/', sizeBytes: 0 },
              { key: 'q4/sales.txt', sizeBytes: 4096, lastModified: ago(5), contentType: 'text/plain' },
              { key: 'summary.pdf', sizeBytes: 8192, lastModified: ago(24 * 30), contentType: 'application/pdf' },
            ],
          },
        },
      ],
    },
  ];
}
