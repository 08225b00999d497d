/** Access rules, roles, end dates, names and error texts of the cloud account's pages. */
import type { Access, AccessRule, Grant } from '../common/cloudAccount/cloudApi';
import { AmbrelError } from '../common/cloudAccount/errors';
import { msg, t } from '../i18n/translate';

const OPEN_ACTIONS = ['view', 'list', 'read'];

export function can(access: Access | null | undefined, action: string): boolean {
  if (!access) return false;
  if (access.fullAccess) return true;
  if (access.enforced) return (access.actions ?? []).includes(action);
  return OPEN_ACTIONS.includes(action);
}

export function canOnType(access: Access | null | undefined, type: string, action: string): boolean {
  if (!access) return false;
  if (access.fullAccess) return true;
  if (access.enforced)
    return (access.rules ?? []).some(
      (rule) => rule.resourceType === type && rule.scope !== 'resource' && (rule.actions ?? []).includes(action),
    );
  return OPEN_ACTIONS.includes(action);
}

export type Role = 'full' | 'manager' | 'editor' | 'contributor' | 'viewer' | 'lister' | 'seer' | 'custom';

export function roleOf(actions: readonly string[] | undefined): Role {
  const has = (action: string) => (actions ?? []).includes(action);
  if (has('update') && has('delete')) return 'full';
  if (has('share')) return 'manager';
  if (has('write')) return 'editor';
  if (has('upload')) return 'contributor';
  if (has('read')) return 'viewer';
  if (has('list')) return 'lister';
  return 'seer';
}

export const ROLE_TEXTS: Record<Role, { label: string; help: string }> = {
  full: { label: msg('Full access'), help: msg('Everything, including the bucket settings') },
  manager: { label: msg('Manager'), help: msg('View, download, upload, delete inside and share') },
  editor: { label: msg('Editor'), help: msg('View, download, upload and delete inside') },
  contributor: { label: msg('Contributor'), help: msg('View, download and upload') },
  viewer: { label: msg('Viewer'), help: msg('View and download') },
  lister: { label: msg('Can see the list'), help: msg('See the file names') },
  seer: { label: msg('Can see the name'), help: msg('See that it is there') },
  custom: { label: msg('Custom'), help: msg('A set of permissions given in Amberdesk') },
};

export const roleLabel = (role: Role) => t(ROLE_TEXTS[role].label);
export const roleHelp = (role: Role) => t(ROLE_TEXTS[role].help);

export const SHARE_ROLES = ['viewer', 'contributor', 'editor', 'full'] as const;
export type ShareRole = (typeof SHARE_ROLES)[number];

export function grantBody(role: ShareRole): { preset: string; actions?: string[] } {
  switch (role) {
    case 'viewer':
      return { preset: 'custom', actions: ['view', 'read'] };
    case 'contributor':
      return { preset: 'custom', actions: ['view', 'read', 'upload'] };
    case 'editor':
      return { preset: 'operator' };
    case 'full':
      return { preset: 'full' };
  }
}

const sameSet = (a: string[], b: string[]) => a.length === b.length && b.every((x) => a.includes(x));

export function shareRoleOf(grant: Pick<Grant, 'preset' | 'actions'>): ShareRole | 'custom' {
  if (grant.preset === 'full') return 'full';
  if (grant.preset === 'operator') return 'editor';
  const actions = [...new Set((grant.actions ?? []).filter((a) => a !== 'list'))];
  if (sameSet(actions, ['view', 'read'])) return 'viewer';
  if (sameSet(actions, ['view', 'read', 'upload'])) return 'contributor';
  return 'custom';
}

const DAY_MS = 86_400_000;
export const WEEK_MS = 7 * DAY_MS;

export type Expiry = { kind: 'none' } | { kind: 'expired' | 'ok'; at: number } | { kind: 'soon'; at: number; days: number };

export function expiryOf(time: string | null | undefined, now: number = Date.now()): Expiry {
  const at = time ? Date.parse(time) : NaN;
  if (!Number.isFinite(at)) return { kind: 'none' };
  if (at <= now) return { kind: 'expired', at };
  if (at - now <= WEEK_MS) return { kind: 'soon', at, days: Math.max(1, Math.ceil((at - now) / DAY_MS)) };
  return { kind: 'ok', at };
}

/** The local day n days ahead at 23:59:00, in UTC without milliseconds. */
export function expireAfterDays(days: number, now: Date = new Date()): string {
  const end = new Date(now.getFullYear(), now.getMonth(), now.getDate() + days, 23, 59, 0);
  return end.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

/** True when the user sees only parts of the bucket. */
export function sharedInside(rules: readonly AccessRule[] | undefined, bucket: string): boolean {
  const bucketRules = (rules ?? []).filter((rule) => rule.resourceType === 'bucket');
  if (bucketRules.some((rule) => rule.scope !== 'resource')) return false;
  return !bucketRules.some((rule) => rule.resourceId === bucket && !rule.path);
}

export function baseName(key: string): string {
  const parts = key.split('/').filter(Boolean);
  return parts[parts.length - 1] ?? '';
}

export function parentOf(key: string): string {
  const trimmed = key.endsWith('/') ? key.slice(0, -1) : key;
  const slash = trimmed.lastIndexOf('/');
  return slash < 0 ? '' : trimmed.slice(0, slash + 1);
}

export function browsePath(project: string, bucket: string, prefix?: string, select?: string): string {
  const query = new URLSearchParams({ project, bucket });
  if (prefix) query.set('prefix', prefix);
  if (select) query.set('select', select);
  return `/storage/browse?${query.toString()}`;
}

/** The bucket and the path's segments, as shown under a place's name. */
export const placeTrail = (bucket: string, path = '') => [bucket, ...path.split('/').filter(Boolean)].join(' › ');

export type SharedKind = 'all' | 'bucket' | 'folder' | 'file';

export interface SharedRow {
  key: string;
  kind: SharedKind;
  bucket: string;
  path: string;
  name: string;
  role: Role;
  actions: string[];
  expireTime: string | null;
}

export function sharedRows(rules: readonly AccessRule[] | undefined): SharedRow[] {
  return (rules ?? []).flatMap((rule, index) => {
    if (rule.resourceType !== 'bucket') return [];
    const bucket = rule.resourceId ?? '';
    const path = rule.path ?? '';
    let kind: SharedKind;
    if (rule.scope !== 'resource' || !rule.resourceId) kind = 'all';
    else if (!path) kind = 'bucket';
    else if (path.endsWith('/')) kind = 'folder';
    else kind = 'file';
    const name = kind === 'all' ? '' : kind === 'bucket' ? bucket : baseName(path);
    const actions = rule.actions ?? [];
    return [
      {
        key: [index, rule.scope ?? '', bucket, path].join(':'),
        kind,
        bucket,
        path,
        name,
        role: roleOf(actions),
        actions,
        expireTime: rule.expireTime ?? null,
      },
    ];
  });
}

/** A full e-mail address: something before and after "@", and a dot with at least two characters after it. */
export function isFullEmail(text: string): boolean {
  return text.length <= 254 && /^[^\s@]+@[^\s@]+\.[^\s@.]{2,}$/.test(text);
}

const BUCKET_SHAPE = /^[a-z0-9][a-z0-9.-]*[a-z0-9]$/;

/** The first rule a bucket name breaks, or null. */
export function bucketNameProblem(name: string): string | null {
  if (name.length < 3 || name.length > 63) return msg('Use 3 to 63 characters.');
  if (!BUCKET_SHAPE.test(name))
    return msg('Use only lowercase letters, digits, dots and hyphens, starting and ending with a letter or digit.');
  if (name.includes('..')) return msg('Two dots in a row are not allowed.');
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(name)) return msg('The name cannot look like an IP address.');
  return null;
}

/** A bucket name prefix from the organisation's name: "Công ty Đông Á" gives "cong-ty-dong-a-". */
export function suggestedBucketPrefix(organization: string): string {
  const base = organization
    .normalize('NFD')
    .replace(/\p{M}/gu, '')
    .replace(/[đĐ]/g, 'd')
    .toLowerCase()
    .replace(/\s+/g, '-')
    .replace(/[^a-z0-9-]/g, '')
    .replace(/-{2,}/g, '-')
    .replace(/^-+|-+$/g, '');
  if (!base || !/^[a-z0-9][a-z0-9.-]*$/.test(base) || base.length > 63) return '';
  return `${base}-`;
}

/** A new folder's name: trimmed, each run of slashes or backslashes a hyphen. */
export const folderName = (typed: string) => typed.trim().replace(/[/\\]+/g, '-');

const OFFICE_APPS: Record<string, string> = {
  doc: 'Word',
  docx: 'Word',
  odt: 'Word',
  rtf: 'Word',
  xls: 'Excel',
  xlsx: 'Excel',
  ods: 'Excel',
  csv: 'Excel',
  ppt: 'PowerPoint',
  pptx: 'PowerPoint',
  odp: 'PowerPoint',
};

export const extensionOf = (name: string) => {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
};

/** The office program a file opens in, by its extension. */
export const officeApp = (name: string): string | undefined => OFFICE_APPS[extensionOf(name)];

const reason = (error: AmbrelError) => (typeof error.details.reason === 'string' ? error.details.reason : '');

/** The text a user sees for a failure of the cloud. */
export function ambrelMessage(error: unknown): string {
  if (!(error instanceof AmbrelError)) return error instanceof Error ? error.message : String(error);
  const { status, code } = error;
  const why = reason(error);
  const resource = error.details.resource;
  if (code === 'NETWORK') return t('Could not reach the Ambrel servers. Check the connection and try again.');
  if (code === 'NO_SESSION' || status === 401) return t('Your sign-in has expired. Sign in again.');
  if (status === 409 && why === 'storage_share_unsupported_user_source')
    return t('This organisation signs in through another system, so it cannot share with an email outside it.');
  if (status === 409 && why === 'storage_share_not_allowed')
    return t('This email cannot be shared with from outside. Add the person to the organisation instead.');
  if (status === 403) return t('You do not have permission to do this.');
  if (status === 404) return t('Not found, or you no longer have access to it.');
  if (code === 'OBJECT_STORAGE_NOT_ENABLED') return t('This project has no object storage plan.');
  if (code === 'OBJECT_STORAGE_SUSPENDED') return t('Storage is suspended. Your data is kept; contact billing to resume it.');
  if (status === 409 && why === 'BUCKET_NAME_TAKEN') return t('This name is already used on the system. Choose another.');
  if (status === 409 && why === 'BUCKET_EXISTS') return t('The project already has a bucket with this name.');
  if (code === 'QUOTA_EXCEEDED' && resource === 's3.buckets') return t('The plan has reached its number of buckets.');
  if (code === 'QUOTA_EXCEEDED')
    return resource === 's3.objects' ? t('The plan has reached its number of files.') : t('The storage plan is full.');
  if (status === 409 && error.details.grantId !== undefined) return t('This person already has access here.');
  if (status === 409 && why === 'BUCKET_NOT_EMPTY') return t('The bucket still holds data.');
  if (status === 409) return t('Someone changed this meanwhile. Reload and try again.');
  if (status === 429) return t('Too many requests. Try again in a few seconds.');
  if (status === 503 || code === 'DEPENDENCY_UNAVAILABLE' || code === 'REFRESH_UNAVAILABLE')
    return t('The storage cannot be reached right now. Try again shortly.');
  if (error.requestId) return t('Something went wrong. Reference: {id}', { id: error.requestId });
  return t('Something went wrong. Try again.');
}

export const errorReason = reason;

/** Whether a failure means the session is gone. */
export const isNoSession = (error: unknown) => error instanceof AmbrelError && error.code === 'NO_SESSION';
