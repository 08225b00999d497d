/**
 * How every backup screen describes plans: schedules, places, sources, storage methods, statuses,
 * triggers and times; which destinations are overdue or lack a second copy; place containment and
 * connection paths. Pure functions over the records the plan commands send.
 */
import type {
  ConnectionKind,
  DatabaseEngine,
  ImagePlatform,
  Place,
  Schedule,
  Source,
  SyncJob,
  Target,
  TargetState,
} from '../../ipc/backupRecords';
import type { Connection } from '../../ipc/backupRecords';
import type { Profile } from '../../ipc/records';
import { localeTag, msg, t } from '../../i18n/translate';
import { useCollectorStore } from './collectors';

const WEEKDAYS = [msg('Monday'), msg('Tuesday'), msg('Wednesday'), msg('Thursday'), msg('Friday'), msg('Saturday'), msg('Sunday')];

/** The seven day names, index 0 = Monday. */
export function weekdays(): string[] {
  return WEEKDAYS.map((day) => t(day));
}

/** The twelve long month names in the current locale. */
export function monthNames(): string[] {
  const format = new Intl.DateTimeFormat(localeTag(), { month: 'long', timeZone: 'UTC' });
  return Array.from({ length: 12 }, (_, month) => format.format(Date.UTC(2001, month, 1)));
}

const two = (value: number) => String(value).padStart(2, '0');
export const timeOfDay = (hour: number, minute: number) => `${two(hour)}:${two(minute)}`;

export function describeSchedule(schedule: Schedule): string {
  switch (schedule.kind) {
    case 'manual':
      return t('Manual only');
    case 'interval': {
      const minutes = schedule.minutes;
      if (minutes > 0 && minutes % 1440 === 0)
        return minutes === 1440 ? t('Every day') : t('Every {count} days', { count: minutes / 1440 });
      if (minutes > 0 && minutes % 60 === 0)
        return minutes === 60 ? t('Every hour') : t('Every {count} hours', { count: minutes / 60 });
      return t('Every {count} minutes', { count: minutes });
    }
    case 'daily':
      return t('Daily at {time}', { time: timeOfDay(schedule.hour, schedule.minute) });
    case 'weekly': {
      const time = timeOfDay(schedule.hour, schedule.minute);
      const day = weekdays()[schedule.weekday];
      return day ? t('Every {day} at {time}', { day, time }) : t('Every week at {time}', { time });
    }
    case 'monthly':
      return t('Monthly on day {day} at {time}', { day: schedule.day, time: timeOfDay(schedule.hour, schedule.minute) });
    case 'yearly': {
      const date = new Intl.DateTimeFormat(localeTag(), { day: 'numeric', month: 'long', timeZone: 'UTC' }).format(
        Date.UTC(2001, schedule.month - 1, schedule.day),
      );
      return t('Every year on {date} at {time}', { date, time: timeOfDay(schedule.hour, schedule.minute) });
    }
  }
}

const DATA_KIND_LABELS: Record<string, string> = {
  business_data: msg('Business data and information'),
  database: msg('Database'),
  system_config: msg('System configuration files'),
  server_image: msg('Server operating system backup'),
};

const DATA_KIND_HINTS: Record<string, string> = {
  business_data: msg('Documents, spreadsheets, media and other files people work with.'),
  database: msg(
    'Dump the database to a folder with the command to run first, then back up that folder. Encrypted backups are recommended.',
  ),
  system_config: msg('Configuration folders of servers and applications, such as /etc or an application settings folder.'),
  server_image: msg(
    'Image files made by your system backup tool (Windows Server Backup, a VM snapshot export…), backed up from the folder they are written to.',
  ),
};

export function dataKindLabel(kind: string): string {
  const label = DATA_KIND_LABELS[kind];
  return label ? t(label) : kind;
}

export function dataKindHint(kind: string): string {
  const hint = DATA_KIND_HINTS[kind];
  return hint ? t(hint) : '';
}

export function engineLabel(engine: string): string {
  return engine === 'encrypted' ? t('Encrypted snapshots') : t('Files as they are');
}

const KIND_LABELS: Record<string, string> = {
  sftp: 'SFTP',
  smb: 'SMB',
  webdav: 'WebDAV',
  ftps: 'FTPS',
  onedrive: 'OneDrive',
  google_drive: 'Google Drive',
};

export function kindLabel(kind: Pick<ConnectionKind, 'type'> | string): string {
  const type = typeof kind === 'string' ? kind : kind.type;
  return KIND_LABELS[type] ?? type;
}

const address = (user: string, host: string, port: number) => `${user ? `${user}@` : ''}${host}:${port}`;

export function connectionDetail(kind: ConnectionKind): string {
  switch (kind.type) {
    case 'sftp':
      return kind.key_file ? `${address(kind.user, kind.host, kind.port)} · ${t('key file')}` : address(kind.user, kind.host, kind.port);
    case 'smb':
      return address(kind.user, kind.host, kind.port);
    case 'webdav':
      return kind.url;
    case 'ftps':
      return `${address(kind.user, kind.host, kind.port)} · ${kind.implicit_tls ? t('implicit TLS') : t('explicit TLS')}`;
    case 'onedrive':
      return [kind.account, kind.drive_name, ...(kind.read_only ? [t('read-only')] : [])].join(' · ');
    case 'google_drive':
      return [kind.account, kind.shared_drive_name || t('My Drive'), ...(kind.read_only ? [t('read-only')] : [])].join(' · ');
  }
}

const strip = (path: string) => path.replace(/^\/+/, '').replace(/\/+$/, '');

/** The path part of a connection place, as a person reads it. */
export function connectionPathLabel(path: string, sftp: boolean): string {
  const stripped = strip(path);
  if (sftp && !path.startsWith('/')) return stripped ? `~/${stripped}` : '~';
  return `/${stripped}`;
}

type Profiles = ReadonlyArray<Pick<Profile, 'id' | 'name'>>;

export function placeLabel(place: Place, connections: readonly Connection[], profiles: Profiles): string {
  switch (place.kind) {
    case 'local':
      return place.path;
    case 'storage': {
      const profile = profiles.find((p) => p.id === place.profile_id);
      return `${profile ? `${profile.name} › ` : ''}${place.bucket}/${place.prefix}`;
    }
    case 'connection': {
      const connection = connections.find((c) => c.id === place.connection_id);
      const name = connection ? connection.name : t('Deleted connection');
      return `${name}: ${connectionPathLabel(place.path, connection?.kind.type === 'sftp')}`;
    }
  }
}

export function placeKindLabel(place: Place, connections: readonly Connection[]): string {
  if (place.kind === 'local') return t('This computer');
  if (place.kind === 'storage') return t('Object storage');
  const connection = connections.find((c) => c.id === place.connection_id);
  return connection ? kindLabel(connection.kind) : t('Connection');
}

export function sourcePlace(source: Source): Place | null {
  return source.kind === 'database' || source.kind === 'image' ? null : source;
}

const DATABASE_LABELS: Record<DatabaseEngine, string> = {
  postgres: 'PostgreSQL',
  mysql: 'MySQL / MariaDB',
  sqlserver: 'SQL Server',
  mongodb: 'MongoDB',
};

export function databaseLabel(engine: string): string {
  return DATABASE_LABELS[engine as DatabaseEngine] ?? engine;
}

const PLATFORM_LABELS: Record<ImagePlatform, string> = {
  kvm: msg('KVM / libvirt virtual machines'),
  openstack: msg('OpenStack instances'),
  lvm: msg('Linux server (LVM)'),
  collector: msg('Server (Ambervault Collector)'),
};

export function platformLabel(platform: string): string {
  const label = PLATFORM_LABELS[platform as ImagePlatform];
  return label ? t(label) : platform;
}

/** The host of a web address: the scheme and everything from the next "/" left out. */
function hostOf(url: string): string {
  const rest = url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
  const slash = rest.indexOf('/');
  return slash < 0 ? rest : rest.slice(0, slash);
}

export function sourceLabel(source: Source, connections: readonly Connection[], profiles: Profiles): string {
  if (source.kind === 'database') {
    const who = `${source.windows_auth ? '' : `${source.user}@`}${source.host}:${source.port}`;
    const databases = source.databases.length ? source.databases.join(', ') : t('all databases');
    return `${databaseLabel(source.engine)} · ${who} · ${databases}`;
  }
  if (source.kind === 'image') {
    if (source.platform === 'collector') {
      const collector = useCollectorStore.getState().collectors.find((c) => c.id === source.collector_id);
      const machines = source.machines.length ? source.machines.join(', ') : t('all disks');
      return `${platformLabel(source.platform)} · ${collector ? collector.name : t('Unpaired server')} · ${machines}`;
    }
    const where =
      source.platform === 'openstack'
        ? hostOf(source.auth_url)
        : (connections.find((c) => c.id === source.connection_id)?.name ?? t('Deleted connection'));
    return `${platformLabel(source.platform)} · ${where} · ${source.machines.join(', ')}`;
  }
  return `${placeKindLabel(source, connections)} · ${placeLabel(source, connections, profiles)}`;
}

export function sourceKindLabel(source: Source, connections: readonly Connection[]): string {
  if (source.kind === 'database') return databaseLabel(source.engine);
  if (source.kind === 'image') return platformLabel(source.platform);
  return placeKindLabel(source, connections);
}

export function storageLabel(source: Source, target: Target): string {
  const keep = { count: target.keep };
  if (target.engine === 'encrypted') {
    const r = target.retention;
    const counts = [
      r.last ? t('last {count}', { count: r.last }) : null,
      r.daily ? t('{count} daily', { count: r.daily }) : null,
      r.weekly ? t('{count} weekly', { count: r.weekly }) : null,
      r.monthly ? t('{count} monthly', { count: r.monthly }) : null,
      r.yearly ? t('{count} yearly', { count: r.yearly }) : null,
    ].filter((part): part is string => part !== null);
    return `${t('Encrypted snapshots')} · ${counts.join(', ')}`;
  }
  if (source.kind === 'database' && target.encrypt_files)
    return t('Encrypted backup · a dated folder per run, newest {count} kept', keep);
  if (source.kind === 'database') return t('Dump files · newest {count} kept', keep);
  if (source.kind === 'image') return t('qcow2 images · newest {count} kept per machine', keep);
  if (target.encrypt_files) {
    if (target.dated_folders) return t('Encrypted files · a dated folder per run, newest {count} kept', keep);
    return target.mode === 'mirror' ? t('Encrypted files · mirror') : t('Encrypted files · copy');
  }
  if (target.dated_folders) return t('Files as they are · a dated folder per run, newest {count} kept', keep);
  return target.mode === 'mirror' ? t('Files as they are · mirror') : t('Files as they are · copy');
}

function pathContains(outer: string, inner: string): boolean {
  const trim = (path: string) => path.replace(/[/\\]+$/, '');
  const o = trim(outer);
  const i = trim(inner);
  return i === o || o === '' || i.startsWith(`${o}/`) || i.startsWith(`${o}\\`);
}

/** True when `inner` is `outer` or lies inside it; places of different kinds never contain each other. */
export function placeContains(outer: Place, inner: Place): boolean {
  if (outer.kind === 'local' && inner.kind === 'local') return pathContains(outer.path, inner.path);
  if (outer.kind === 'connection' && inner.kind === 'connection') {
    if (outer.connection_id !== inner.connection_id) return false;
    if (outer.path.startsWith('/') !== inner.path.startsWith('/')) return false;
    return pathContains(outer.path.replace(/^\/+/, ''), inner.path.replace(/^\/+/, ''));
  }
  if (outer.kind === 'storage' && inner.kind === 'storage') {
    if (outer.profile_id !== inner.profile_id || outer.bucket !== inner.bucket) return false;
    return pathContains(outer.prefix, inner.prefix);
  }
  return false;
}

export function samePlace(a: Place, b: Place): boolean {
  return placeContains(a, b) && placeContains(b, a);
}

const STATUS_LABELS: Record<string, string> = {
  running: msg('Running'),
  completed: msg('Completed'),
  warning: msg('Completed with warnings'),
  failed: msg('Failed'),
  blocked: msg('Stopped by the ransomware guard'),
  skipped: msg('Skipped'),
  cancelled: msg('Cancelled'),
};

export function statusLabel(status: string): string {
  const label = STATUS_LABELS[status];
  return label ? t(label) : status;
}

export type StatusColor = 'success' | 'warning' | 'error' | 'info' | 'default';

export function statusColor(status: string): StatusColor {
  if (status === 'completed') return 'success';
  if (status === 'warning' || status === 'skipped') return 'warning';
  if (status === 'failed' || status === 'blocked') return 'error';
  if (status === 'running') return 'info';
  return 'default';
}

const TRIGGER_LABELS: Record<string, string> = {
  manual: msg('Run by hand'),
  schedule: msg('Scheduled'),
  catch_up: msg('Catch-up after the computer was off'),
  approved: msg('Approved after review'),
  restore: msg('Restore'),
  restore_test: msg('Restore test'),
};

export function triggerLabel(trigger: string): string {
  const label = TRIGGER_LABELS[trigger];
  return label ? t(label) : trigger;
}

/** Local date and time; "—" when absent or zero. */
export function formatTime(seconds: number | null | undefined): string {
  if (!seconds) return '—';
  return new Intl.DateTimeFormat(localeTag(), { dateStyle: 'medium', timeStyle: 'short' }).format(seconds * 1000);
}

export const nowSeconds = () => Date.now() / 1000;

export function relativeTime(seconds: number | null | undefined, now: number = nowSeconds()): string {
  if (!seconds) return t('never');
  const d = Math.round(seconds - now);
  const r = Math.abs(d);
  const past = d < 0;
  const unit = (size: number, one: [string, string], many: [string, string]) => {
    const count = Math.round(r / size);
    const [pastKey, futureKey] = count === 1 ? one : many;
    return t(past ? pastKey : futureKey, { count });
  };
  if (r >= 86_400) return unit(86_400, [msg('{count} day ago'), msg('in {count} day')], [msg('{count} days ago'), msg('in {count} days')]);
  if (r >= 3_600)
    return unit(3_600, [msg('{count} hour ago'), msg('in {count} hour')], [msg('{count} hours ago'), msg('in {count} hours')]);
  if (r >= 60)
    return unit(60, [msg('{count} minute ago'), msg('in {count} minute')], [msg('{count} minutes ago'), msg('in {count} minutes')]);
  return past ? t('just now') : t('in under a minute');
}

/** Something that has happened: a time a little ahead of this computer's clock still reads as past. */
export function pastTime(seconds: number | null | undefined, now: number = nowSeconds()): string {
  if (seconds && seconds > now - 60) return t('just now');
  return relativeTime(seconds, now);
}

/** How long after its last success a destination on this schedule counts as overdue; null for manual. */
export function overdueAfterSeconds(schedule: Schedule): number | null {
  switch (schedule.kind) {
    case 'manual':
      return null;
    case 'interval':
      return Math.max(3 * schedule.minutes * 60, 172_800);
    case 'daily':
      return 259_200;
    case 'weekly':
      return 864_000;
    case 'monthly':
      return 3_456_000;
    case 'yearly':
      return 32_832_000;
  }
}

export function targetState(plan: Pick<SyncJob, 'targets'>, targetId: string): TargetState {
  return (
    plan.targets.find((state) => state.target_id === targetId) ?? {
      target_id: targetId,
      next_run: null,
      last_run: null,
      last_success_at: null,
      last_source_bytes: null,
      blocked: null,
    }
  );
}

type PlanLike = Pick<SyncJob, 'id' | 'enabled' | 'created_at' | 'targets' | 'spec'>;

export function isTargetOverdue(plan: PlanLike, target: Target, now: number = nowSeconds()): boolean {
  const limit = overdueAfterSeconds(target.schedule);
  if (limit === null || !plan.enabled) return false;
  const since = targetState(plan, target.id).last_success_at ?? plan.created_at;
  return now - since > limit;
}

export function isOverdue(plan: PlanLike, now: number = nowSeconds()): boolean {
  return plan.spec.targets.some((target) => isTargetOverdue(plan, target, now));
}

function relatedSources(a: Source, b: Source): boolean {
  const pa = sourcePlace(a);
  const pb = sourcePlace(b);
  if (pa && pb) return placeContains(pa, pb) || placeContains(pb, pa);
  if (pa || pb) return false;
  return JSON.stringify(a) === JSON.stringify(b);
}

/** Whether the data this destination keeps is also kept somewhere else (3-2-1). */
export function hasSecondCopy(plan: PlanLike, target: Target, plans: readonly PlanLike[]): boolean {
  return plans.some((other) =>
    other.spec.targets.some((destination) => {
      if (other.id === plan.id && destination.id === target.id) return false;
      if (samePlace(destination.destination, target.destination)) return false;
      if (other.id === plan.id) return true;
      if (relatedSources(other.spec.source, plan.spec.source)) return true;
      const from = sourcePlace(other.spec.source);
      return from !== null && (placeContains(from, target.destination) || placeContains(target.destination, from));
    }),
  );
}

/** The key of a bucket's protection answer: the profile id and the bucket name. */
export const protectionKey = (profileId: string, bucket: string) => `${profileId}\n${bucket}`;

/** A connection path plus one folder name. */
export function joinPath(base: string, name: string): string {
  const lead = base.startsWith('/') ? '/' : '';
  const stripped = strip(base);
  return stripped ? `${lead}${stripped}/${name}` : `${lead}${name}`;
}

/** A typed connection path made canonical, or null when it climbs out with "..". */
export function connectionPath(input: string, sftp: boolean): string | null {
  let path = input.trim().replace(/\\/g, '/');
  let absolute = false;
  if (sftp) {
    if (path === '~') return '';
    if (path.startsWith('~/')) path = path.slice(2);
    else absolute = path.startsWith('/');
  }
  const parts = path.split('/').filter((part) => part !== '' && part !== '.');
  if (parts.includes('..')) return null;
  return `${absolute ? '/' : ''}${parts.join('/')}`;
}
