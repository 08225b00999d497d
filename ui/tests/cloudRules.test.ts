import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { memberOf, organizationsOf, shareWithEmail, storageApi } from '../src/common/cloudAccount/cloudApi';
import { AmbrelError } from '../src/common/cloudAccount/errors';
import { currentProject, standingOf, useAmbrelStore } from '../src/common/cloudAccount/store';
import { deleteObjects, deleteTitle } from '../src/cloud/BrowseDialogs';
import { BUCKET_CACHE_MS, useBucketCache } from '../src/cloud/bucketCache';
import { lastVisit, recentFiles, seeVisit, SHARED_SEEN_KEY } from '../src/cloud/SharedPage';
import {
  ambrelMessage,
  baseName,
  browsePath,
  bucketNameProblem,
  can,
  canOnType,
  expireAfterDays,
  expiryOf,
  folderName,
  grantBody,
  isFullEmail,
  officeApp,
  parentOf,
  roleOf,
  sharedInside,
  sharedRows,
  shareRoleOf,
  suggestedBucketPrefix,
} from '../src/cloud/rules';
import type { CloudAnswer } from '../src/ipc/records';
import { fakeCloud, sampleOrganizations } from './support/fakeCloud';
import { installHost, removeHost } from './support/install';

const error = (status: number, code = `HTTP_${status}`, details: Record<string, unknown> = {}, requestId?: string) =>
  new AmbrelError('', { status, code, details, ...(requestId ? { requestId } : {}) });

describe('access rules', () => {
  it.each([
    ['full access allows anything', { fullAccess: true }, 'delete', true],
    ['enforced: only the listed actions', { enforced: true, actions: ['read'] }, 'read', true],
    ['enforced: others refused', { enforced: true, actions: ['read'] }, 'upload', false],
    ['not enforced: reading is open', { enforced: false }, 'list', true],
    ['not enforced: writing is not', { enforced: false }, 'write', false],
  ])('can: %s', (_, access, action, expected) => {
    expect(can(access, action)).toBe(expected);
  });

  it('canOnType looks only at rules of that type beyond one resource', () => {
    const access = {
      enforced: true,
      rules: [
        { resourceType: 'bucket', scope: 'resource', resourceId: 'b', actions: ['create'] },
        { resourceType: 'bucket', scope: 'project', actions: ['delete'] },
      ],
    };
    expect(canOnType(access, 'bucket', 'create')).toBe(false);
    expect(canOnType(access, 'bucket', 'delete')).toBe(true);
    expect(canOnType({ enforced: false }, 'bucket', 'create')).toBe(false);
  });

  it.each([
    [['update', 'delete', 'read'], 'full'],
    [['share', 'read'], 'manager'],
    [['write'], 'editor'],
    [['upload', 'read'], 'contributor'],
    [['read'], 'viewer'],
    [['list'], 'lister'],
    [['view'], 'seer'],
  ])('roleOf %j is %s', (actions, role) => {
    expect(roleOf(actions)).toBe(role);
  });

  it('share roles go to grants and back', () => {
    for (const role of ['viewer', 'contributor', 'editor', 'full'] as const) expect(shareRoleOf(grantBody(role))).toBe(role);
    expect(shareRoleOf({ preset: 'custom', actions: ['view', 'read', 'list'] })).toBe('viewer');
    expect(shareRoleOf({ preset: 'custom', actions: ['view', 'read', 'write'] })).toBe('custom');
  });

  it('a member sees only parts of a bucket without a whole-bucket or wider rule', () => {
    const part = { resourceType: 'bucket', scope: 'resource', resourceId: 'b', path: 'x/' };
    expect(sharedInside([part], 'b')).toBe(true);
    expect(sharedInside([part, { resourceType: 'bucket', scope: 'resource', resourceId: 'b' }], 'b')).toBe(false);
    expect(sharedInside([part, { resourceType: 'bucket', scope: 'project' }], 'b')).toBe(false);
  });

  it('makes one shared row per bucket rule', () => {
    const rows = sharedRows([
      { resourceType: 'bucket', scope: 'project', actions: ['read'] },
      { resourceType: 'bucket', scope: 'resource', resourceId: 'b', actions: ['read', 'upload'] },
      { resourceType: 'bucket', scope: 'resource', resourceId: 'b', path: 'docs/x/', actions: ['list'] },
      { resourceType: 'bucket', scope: 'resource', resourceId: 'b', path: 'docs/a.pdf', expireTime: '2027-01-01T00:00:00Z' },
      { resourceType: 'project', scope: 'resource', resourceId: 'p' },
    ]);
    expect(rows.map((r) => [r.kind, r.name, r.role])).toEqual([
      ['all', '', 'viewer'],
      ['bucket', 'b', 'contributor'],
      ['folder', 'x', 'lister'],
      ['file', 'a.pdf', 'seer'],
    ]);
    expect(rows[1]?.key).toBe('1:resource:b:');
    expect(rows[3]?.expireTime).toBe('2027-01-01T00:00:00Z');
  });
});

describe('names, places and dates', () => {
  it.each([
    ['my..bucket', 'Two dots in a row are not allowed.'],
    ['192.168.1.10', 'The name cannot look like an IP address.'],
    ['ab', 'Use 3 to 63 characters.'],
    ['-abc', 'Use only lowercase letters, digits, dots and hyphens, starting and ending with a letter or digit.'],
    ['Abc', 'Use only lowercase letters, digits, dots and hyphens, starting and ending with a letter or digit.'],
    ['acme-invoices', null],
  ])('bucket name %s', (name, problem) => {
    expect(bucketNameProblem(name)).toBe(problem);
  });

  it('suggests a bucket prefix from the organisation name', () => {
    expect(suggestedBucketPrefix('Công ty Đông Á')).toBe('cong-ty-dong-a-');
    expect(suggestedBucketPrefix('  ACME -- Invoices ')).toBe('acme-invoices-');
    expect(suggestedBucketPrefix('!!!')).toBe('');
  });

  it.each([
    ['a@b.co', true],
    ['a@b', false],
    ['a@b.c', false],
    ['@b.co', false],
    [`${'a'.repeat(250)}@b.co`, false],
  ])('full e-mail %s: %s', (text, expected) => {
    expect(isFullEmail(text)).toBe(expected);
  });

  it('reads keys and builds routes', () => {
    expect(baseName('a/b/c.txt')).toBe('c.txt');
    expect(baseName('a/b/')).toBe('b');
    expect(parentOf('a/b/c.txt')).toBe('a/b/');
    expect(parentOf('a/b/')).toBe('a/');
    expect(parentOf('c.txt')).toBe('');
    expect(browsePath('p 1', 'b', 'x/', 'x/y.txt')).toBe('/storage/browse?project=p+1&bucket=b&prefix=x%2F&select=x%2Fy.txt');
    expect(browsePath('p', 'b')).toBe('/storage/browse?project=p&bucket=b');
    expect(folderName('  Q1//2027\\x ')).toBe('Q1-2027-x');
    expect(officeApp('Plan.DOCX')).toBe('Word');
    expect(officeApp('data.csv')).toBe('Excel');
    expect(officeApp('notes.txt')).toBeUndefined();
  });

  it('tells how long access lasts', () => {
    const now = Date.parse('2026-12-10T12:00:00Z');
    expect(expiryOf(null, now)).toEqual({ kind: 'none' });
    expect(expiryOf('soon', now)).toEqual({ kind: 'none' });
    expect(expiryOf('2026-12-10T12:00:00Z', now).kind).toBe('expired');
    expect(expiryOf('2026-12-12T00:00:00Z', now)).toMatchObject({ kind: 'soon', days: 2 });
    expect(expiryOf('2026-12-10T13:00:00Z', now)).toMatchObject({ kind: 'soon', days: 1 });
    expect(expiryOf('2026-12-30T00:00:00Z', now).kind).toBe('ok');
    const end = new Date(expireAfterDays(7, new Date(2026, 11, 10, 15, 30)));
    expect([end.getFullYear(), end.getMonth(), end.getDate(), end.getHours(), end.getMinutes()]).toEqual([2026, 11, 17, 23, 59]);
    expect(expireAfterDays(1)).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:00Z$/);
  });

  it('titles a delete by what it holds', () => {
    expect(deleteTitle(['a/x.txt'], [])).toBe('Delete x.txt?');
    expect(deleteTitle(['a', 'b'], [])).toBe('Delete 2 files?');
    expect(deleteTitle(['a'], ['f/'])).toBe('Delete 1 files and 1 folders?');
  });
});

describe('error texts', () => {
  it.each([
    [new Error('plain'), 'plain'],
    [error(0, 'NETWORK'), 'Could not reach the Ambrel servers. Check the connection and try again.'],
    [error(401, 'NO_SESSION'), 'Your sign-in has expired. Sign in again.'],
    [error(409, 'X', { reason: 'storage_share_unsupported_user_source' }), 'This organisation signs in through another system, so it cannot share with an email outside it.'],
    [error(409, 'X', { reason: 'storage_share_not_allowed' }), 'This email cannot be shared with from outside. Add the person to the organisation instead.'],
    [error(403, 'OBJECT_STORAGE_NOT_ENABLED'), 'You do not have permission to do this.'],
    [error(404), 'Not found, or you no longer have access to it.'],
    [error(400, 'OBJECT_STORAGE_NOT_ENABLED'), 'This project has no object storage plan.'],
    [error(400, 'OBJECT_STORAGE_SUSPENDED'), 'Storage is suspended. Your data is kept; contact billing to resume it.'],
    [error(409, 'X', { reason: 'BUCKET_NAME_TAKEN' }), 'This name is already used on the system. Choose another.'],
    [error(409, 'X', { reason: 'BUCKET_EXISTS' }), 'The project already has a bucket with this name.'],
    [error(429, 'QUOTA_EXCEEDED', { resource: 's3.buckets' }), 'The plan has reached its number of buckets.'],
    [error(429, 'QUOTA_EXCEEDED', { resource: 's3.objects' }), 'The plan has reached its number of files.'],
    [error(429, 'QUOTA_EXCEEDED'), 'The storage plan is full.'],
    [error(409, 'X', { grantId: 'g1' }), 'This person already has access here.'],
    [error(409, 'X', { reason: 'BUCKET_NOT_EMPTY' }), 'The bucket still holds data.'],
    [error(409), 'Someone changed this meanwhile. Reload and try again.'],
    [error(429), 'Too many requests. Try again in a few seconds.'],
    [error(500, 'DEPENDENCY_UNAVAILABLE'), 'The storage cannot be reached right now. Try again shortly.'],
    [error(503, 'REFRESH_UNAVAILABLE'), 'The storage cannot be reached right now. Try again shortly.'],
    [error(500, 'HTTP_500', {}, 'req-9'), 'Something went wrong. Reference: req-9'],
    [error(500), 'Something went wrong. Try again.'],
  ])('%#: %s', (failure, text) => {
    expect(ambrelMessage(failure)).toBe(text);
  });
});

describe('cloud client', () => {
  afterEach(removeHost);

  const answering = (answers: (path: string) => CloudAnswer) => {
    const host = installHost({ ambrel_request: ({ path }) => answers(path) });
    return host;
  };

  it('normalises members and organisations from the shapes the API sends', () => {
    expect(memberOf({ user: { id: 'u1', email: 'a@b.co', displayName: 'A' }, role: 'admin' })).toEqual({ id: 'u1', email: 'a@b.co', name: 'A', role: 'admin' });
    expect(memberOf({ userId: 'u2', username: 'b@c.co', full_name: ' ', fullName: 'B' })).toEqual({ id: 'u2', email: 'b@c.co', name: 'B', role: '' });
    expect(memberOf({ email: 'no id' })).toBeNull();
    expect(
      organizationsOf({
        memberships: [
          { role: 'owner', organization: { id: 'o1', slug: 'acme', status: 'active' } },
          { organization: { name: 'no id' } },
          'junk',
        ],
      }),
    ).toEqual([{ id: 'o1', name: 'acme', slug: 'acme', status: 'active', role: 'owner' }]);
  });

  it('reads at most 50 member pages', async () => {
    const host = answering(() => ({ status: 200, body: JSON.stringify({ data: { items: [{ id: 'x' }] }, nextPageToken: 'more' }) }));
    const members = await storageApi.members('org 1');
    expect(members).toHaveLength(50);
    const calls = host.callsOf('ambrel_request');
    expect(calls).toHaveLength(50);
    expect(calls[0]?.args).toMatchObject({ path: '/api/v1/organizations/org%201/users?pageSize=100', target: 'iam' });
    expect(calls[1]?.args.path).toBe('/api/v1/organizations/org%201/users?pageSize=100&pageToken=more');
  });

  it('encodes data in paths and turns failures into cloud errors', async () => {
    const host = answering((path) =>
      path.includes('missing') ? { status: 404, body: '{"error":{"code":"NOT_FOUND","details":[{"reason":"gone"}]}}', requestId: 'r' } : { status: 204, body: '' },
    );
    await storageApi.createFolder('p/1', 'b', 'a b/');
    expect(host.callsOf('ambrel_request')[0]?.args).toMatchObject({
      method: 'POST',
      path: '/api/v1/projects/p%2F1/object-storage/buckets/b/objects:createFolder',
      body: { key: 'a b/' },
      idempotencyKey: null,
      target: null,
    });
    await expect(storageApi.buckets('missing')).rejects.toMatchObject({ status: 404, code: 'NOT_FOUND', details: { reason: 'gone' } });
    installHost({
      ambrel_request: () => {
        throw 'no session';
      },
    });
    await expect(storageApi.projects()).rejects.toMatchObject({ code: 'NO_SESSION', status: 401 });
  });

  it('sends the body as a JSON value for the back end to write out, and null without one', async () => {
    const host = answering(() => ({ status: 200, body: '{}' }));
    await storageApi.createBucket('p', 'invoices');
    await storageApi.buckets('p');
    expect(host.callsOf('ambrel_request').map((call) => call.args)).toEqual([
      { method: 'POST', path: '/api/v1/projects/p/object-storage/buckets', body: { name: 'invoices', acl: 'private' }, idempotencyKey: null, target: null },
      { method: 'GET', path: '/api/v1/projects/p/object-storage/buckets', body: null, idempotencyKey: null, target: null },
    ]);
  });

  it('reads sizes and counts sent as decimal text', async () => {
    answering((path) =>
      path.endsWith('/buckets')
        ? { status: 200, body: '{"items":[{"name":"b","objects":"3","sizeBytes":"x"}]}' }
        : { status: 200, body: '{"objects":[{"key":"a","sizeBytes":"9007199254740991"},{"key":"b","sizeBytes":12}]}' },
    );
    expect(await storageApi.buckets('p')).toEqual([{ name: 'b', objects: 3 }]);
    const page = await storageApi.objects('p', 'b', '');
    expect(page).toEqual({ objects: [{ key: 'a', sizeBytes: 9007199254740991 }, { key: 'b', sizeBytes: 12 }], prefixes: [], nextPageToken: '' });
  });

  it('needs a user id from an outside share', async () => {
    const host = answering(() => ({ status: 201, body: '{"user":{"id":"u9"}}' }));
    await expect(shareWithEmail('o', 'x@y.co')).resolves.toBe('u9');
    expect(host.callsOf('ambrel_request')[0]?.args.idempotencyKey).toMatch(/^[0-9a-f-]{36}$/);
    answering(() => ({ status: 201, body: '{}' }));
    await expect(shareWithEmail('o', 'x@y.co')).rejects.toMatchObject({ code: 'BAD_ANSWER', status: 502 });
  });

  it('deletes files in batches of 1,000, then each folder page by page, keeping every failure', async () => {
    const bodies: unknown[] = [];
    let folderPages = 0;
    installHost({
      ambrel_request: ({ body }) => {
        bodies.push(body);
        const request = body as { keys?: string[]; prefix?: string };
        if (request.keys)
          return { status: 200, body: JSON.stringify({ succeeded: request.keys.length - 1, errors: [{ key: request.keys[0], code: 'AccessDenied' }] }) };
        folderPages++;
        return { status: 200, body: JSON.stringify({ succeeded: 10, nextStartAfter: folderPages < 2 ? 'f/k10' : '' }) };
      },
    });
    const keys = Array.from({ length: 1500 }, (_, i) => `k${i}`);
    const seen: number[] = [];
    const result = await deleteObjects({ project: 'p', bucket: 'b', prefix: '' }, keys, ['f/'], (n) => seen.push(n));
    expect(bodies.map((b) => Object.keys(b as object).join())).toEqual(['keys', 'keys', 'prefix,startAfter', 'prefix,startAfter']);
    expect((bodies[3] as { startAfter: string }).startAfter).toBe('f/k10');
    expect(result.deleted).toBe(1498 + 20);
    expect(result.failures).toEqual([
      { key: 'k0', message: 'AccessDenied' },
      { key: 'k1000', message: 'AccessDenied' },
    ]);
    expect(seen.at(-1)).toBe(1518);
  });
});

describe('account store and caches', () => {
  let cloud: ReturnType<typeof fakeCloud>;
  beforeEach(() => {
    cloud = fakeCloud({ organizations: sampleOrganizations(), signedIn: true });
    installHost(cloud.handlers);
    useAmbrelStore.setState({ status: 'signedIn', claims: { sub: 'user-1', org_id: 'org-a' }, projects: [], organizations: [], access: {} });
    useBucketCache.getState().clear();
    localStorage.clear();
  });
  afterEach(removeHost);

  it.each([
    [{ fullAccess: true }, 'admin'],
    [{ enforced: true, rules: [{ resourceType: 'bucket' }] }, 'member'],
    [{ enforced: true, rules: [{ resourceType: 'project' }] }, 'nothing'],
    [{ enforced: false }, 'blocked'],
  ])('standing of %j is %s', (access, standing) => {
    expect(standingOf(access)).toBe(standing);
  });

  it('loads projects with their standing, dropping those gone or with nothing', async () => {
    const org = cloud.state.organizations[0]!;
    org.projects.push(
      { id: 'gone', name: 'Gone', access: {}, buckets: [], objects: {} },
      { id: 'none', name: 'None', access: { enforced: true, rules: [] }, buckets: [], objects: {} },
    );
    const base = cloud.handlers.ambrel_request!;
    cloud.handlers.ambrel_request = (args) => (args.path.includes('/gone/') ? { status: 404, body: '{}' } : base(args));
    await useAmbrelStore.getState().loadProjects();
    const state = useAmbrelStore.getState();
    expect(state.projectsState).toBe('ready');
    expect(state.projects.map((p) => [p.project.id, p.standing])).toEqual([['proj-a', 'admin']]);
    expect(currentProject(state)?.project.id).toBe('proj-a');
  });

  it('switches organisation and says why a switch failed', async () => {
    const store = useAmbrelStore.getState();
    await expect(store.switchOrganization('org-a')).resolves.toEqual({ ok: true });
    await expect(store.switchOrganization('org-b')).resolves.toEqual({ ok: true });
    expect(useAmbrelStore.getState().claims?.org_id).toBe('org-b');
    expect(useAmbrelStore.getState().projects.map((p) => p.standing)).toEqual(['member']);
    cloud.handlers.ambrel_switch_organization = () => ({ status: 403, body: '{}' });
    await expect(store.switchOrganization('org-a')).resolves.toEqual({ ok: false, reason: 'forbidden' });
    cloud.handlers.ambrel_switch_organization = () => ({ status: 500, body: '{}' });
    await expect(store.switchOrganization('org-a')).resolves.toEqual({ ok: false, reason: 'failed' });
    cloud.handlers.ambrel_switch_organization = () => {
      throw 'no session';
    };
    await expect(store.switchOrganization('org-a')).resolves.toEqual({ ok: false, reason: 'signedOut' });
    expect(useAmbrelStore.getState().status).toBe('signedOut');
  });

  it('reads the bucket list once a minute unless forced, and a lost session signs out', async () => {
    const cache = useBucketCache.getState();
    await cache.load('proj-a');
    await cache.load('proj-a');
    expect(cloud.state.requests.filter((r) => r.path.endsWith('/buckets'))).toHaveLength(1);
    expect(useBucketCache.getState().entries['proj-a']?.buckets.map((b) => b.name)).toEqual(['invoices', 'photos']);
    useBucketCache.setState((s) => ({ entries: { ...s.entries, 'proj-a': { ...s.entries['proj-a']!, at: Date.now() - BUCKET_CACHE_MS - 1 } } }));
    await cache.load('proj-a');
    await cache.load('proj-a', true);
    expect(cloud.state.requests.filter((r) => r.path.endsWith('/buckets'))).toHaveLength(3);
    cloud.state.signedIn = false;
    await cache.load('proj-a', true);
    expect(useBucketCache.getState().entries['proj-a']).toMatchObject({ error: { code: 'NO_SESSION' } });
    expect(useBucketCache.getState().entries['proj-a']?.buckets).toHaveLength(2);
    expect(useAmbrelStore.getState().status).toBe('signedOut');
  });

  it('caches bucket access until forced or forgotten', async () => {
    const store = useAmbrelStore.getState();
    await store.bucketAccess('proj-a', 'invoices', '');
    await store.bucketAccess('proj-a', 'invoices', '');
    await store.bucketAccess('proj-a', 'invoices', '', true);
    store.forgetAccess();
    await store.bucketAccess('proj-a', 'invoices', '');
    expect(cloud.state.requests.filter((r) => r.path.includes('/my-access/bucket/'))).toHaveLength(3);
  });

  it('keeps the last visit per user and finds files changed in the last 7 days', async () => {
    expect(lastVisit('user-1')).toBe(0);
    seeVisit('user-1', 1000);
    seeVisit('user-2', 2000);
    expect(lastVisit('user-1')).toBe(1000);
    expect(JSON.parse(localStorage.getItem(SHARED_SEEN_KEY) ?? '{}')).toEqual({ 'user-1': 1000, 'user-2': 2000 });
    localStorage.setItem(SHARED_SEEN_KEY, 'not json');
    expect(lastVisit('user-1')).toBe(0);

    const rows = sharedRows([
      { resourceType: 'bucket', scope: 'resource', resourceId: 'invoices', actions: ['list'] },
      { resourceType: 'bucket', scope: 'resource', resourceId: 'photos', actions: ['view'] },
      { resourceType: 'bucket', scope: 'resource', resourceId: 'gone', actions: ['read'] },
    ]);
    const files = await recentFiles('proj-a', rows);
    expect(files.map((f) => f.key)).toEqual(['readme.txt']);
    const listed = cloud.state.requests.filter((r) => r.path.includes('/objects?'));
    expect(listed.map((r) => r.path)).toEqual([
      '/api/v1/projects/proj-a/object-storage/buckets/invoices/objects?prefix=&pageSize=100',
      '/api/v1/projects/proj-a/object-storage/buckets/gone/objects?prefix=&pageSize=100',
    ]);
  });
});
