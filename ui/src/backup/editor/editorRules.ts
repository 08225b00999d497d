/** Rules of the plan editor: blank plans, sources and destinations, source changes, problems and the cleaned plan to save. */
import type {
  Connection,
  ConnectionType,
  DatabaseEngine,
  DatabaseSource,
  ImagePlatform,
  ImageSource,
  JobSpec,
  Place,
  Schedule,
  Source,
  Target,
} from '../../ipc/backupRecords';
import { msg, t } from '../../i18n/translate';
import { placeContains, sourcePlace } from '../../common/backup/labels';

export const MAX_TARGETS = 10;
export const DEFAULT_EXCLUDE = ['*.tmp', '~$*', '.DS_Store', 'Thumbs.db', 'desktop.ini'];
export { serverImagesShown } from '../../common/constants';

export type SourceChoice = 'local' | 'storage' | ConnectionType | DatabaseEngine | Exclude<ImagePlatform, never>;

const isFolderSource = (source: Source) => source.kind !== 'database' && source.kind !== 'image';
export { isFolderSource };

export function newTarget(source: Source, activeProfileId: string | null): Target {
  const database = source.kind === 'database';
  const image = source.kind === 'image';
  return {
    id: '',
    destination: activeProfileId
      ? { kind: 'storage', profile_id: activeProfileId, bucket: '', prefix: '' }
      : { kind: 'local', path: '' },
    schedule: { kind: 'daily', hour: 2, minute: 0 },
    engine: 'files',
    mode: 'copy',
    skip_existing: false,
    dated_folders: !image,
    encrypt_files: database,
    retention: { last: 0, daily: 7, weekly: 4, monthly: 12, yearly: 5 },
    keep: image ? 4 : database ? 14 : 7,
    bandwidth_kib: 0,
  };
}

/** A second or later destination: a local folder, weekly on Sunday at 23:00. */
export function addedTarget(source: Source): Target {
  return {
    ...newTarget(source, null),
    destination: { kind: 'local', path: '' },
    schedule: { kind: 'weekly', weekday: 6, hour: 23, minute: 0 },
  };
}

export function newSpec(activeProfileId: string | null): JobSpec {
  const source: Source = { kind: 'local', path: '' };
  return {
    name: '',
    source,
    targets: [newTarget(source, activeProfileId)],
    include: [],
    exclude: [...DEFAULT_EXCLUDE],
    guard: { max_changed_percent: 20, max_changed_files: 500 },
    data_kind: 'business_data',
    before_command: '',
    use_vss: false,
  };
}

const DB_PORTS: Record<DatabaseEngine, number> = { postgres: 5432, mysql: 3306, sqlserver: 1433, mongodb: 27017 };
const DATABASES: DatabaseEngine[] = ['postgres', 'mysql', 'sqlserver', 'mongodb'];
const CONNECTION_TYPES: ConnectionType[] = ['sftp', 'smb', 'webdav', 'ftps', 'onedrive', 'google_drive'];

export function newSource(
  choice: SourceChoice,
  context: { activeProfileId: string | null; connections: readonly Connection[]; collectorIds: readonly string[] },
): Source {
  if (choice === 'local') return { kind: 'local', path: '' };
  if (choice === 'storage') return { kind: 'storage', profile_id: context.activeProfileId ?? '', bucket: '', prefix: '' };
  if ((CONNECTION_TYPES as string[]).includes(choice)) {
    const first = context.connections.find((c) => c.kind.type === choice);
    return { kind: 'connection', connection_id: first?.id ?? '', path: '' };
  }
  if ((DATABASES as string[]).includes(choice)) {
    const engine = choice as DatabaseEngine;
    return {
      kind: 'database',
      engine,
      host: '',
      port: DB_PORTS[engine],
      user: '',
      tls: 'prefer',
      windows_auth: false,
      databases: [],
      server_folder: '',
      local_folder: '',
      auth_database: engine === 'mongodb' ? 'admin' : '',
    };
  }
  const platform = choice as ImagePlatform;
  const base: ImageSource = {
    kind: 'image',
    platform,
    connection_id: '',
    temp_dir: '',
    sudo: false,
    snapshot_size: '',
    tls_insecure: false,
    auth_url: '',
    credential_id: '',
    region: '',
    collector_id: '',
    machines: [],
    exclude: [],
  };
  if (platform === 'collector') return { ...base, collector_id: context.collectorIds[0] ?? '' };
  return {
    ...base,
    connection_id: platform === 'openstack' ? '' : (context.connections.find((c) => c.kind.type === 'sftp')?.id ?? ''),
    temp_dir: '/var/tmp/ambrel-data',
    sudo: true,
    snapshot_size: '10G',
  };
}

/** The tile a source was made from. */
export function choiceOf(source: Source, connections: readonly Connection[]): SourceChoice | null {
  if (source.kind === 'local' || source.kind === 'storage') return source.kind;
  if (source.kind === 'database') return source.engine;
  if (source.kind === 'image') return source.platform;
  return connections.find((c) => c.id === source.connection_id)?.kind.type ?? null;
}

/** The plan after its source changed: each destination and the kind of data follow the new source. */
export function changeSource(spec: JobSpec, source: Source): JobSpec {
  const before = spec.source;
  const targets = spec.targets.map((target): Target => {
    if (source.kind === 'image')
      return {
        ...target,
        engine: 'files',
        dated_folders: false,
        encrypt_files: false,
        keep: before.kind === 'image' ? target.keep : 4,
      };
    let next = before.kind === 'image' ? { ...target, keep: 14 } : { ...target };
    if (source.kind === 'database' && before.kind !== 'database')
      next = { ...next, engine: 'files', dated_folders: true, encrypt_files: true, keep: 14 };
    else if (before.kind === 'database' && source.kind !== 'database')
      next = { ...next, engine: 'files', dated_folders: true, encrypt_files: false, keep: 7 };
    else if (source.kind === 'storage' || source.kind === 'connection') next = { ...next, engine: 'files' };
    return next;
  });
  let data_kind = spec.data_kind;
  if (source.kind === 'database') data_kind = 'database';
  else if (source.kind === 'image') data_kind = 'server_image';
  else if (data_kind === 'database' || data_kind === 'server_image') data_kind = 'business_data';
  return { ...spec, source, targets, data_kind };
}

export const isCloudDrive = (connection: Connection | undefined) =>
  connection?.kind.type === 'onedrive' || connection?.kind.type === 'google_drive';
export const isReadOnly = (connection: Connection | undefined) =>
  (connection?.kind.type === 'onedrive' || connection?.kind.type === 'google_drive') && connection.kind.read_only;

/** The first problem of one destination, or null. */
export function targetProblem(source: Source, target: Target, connections: readonly Connection[]): string | null {
  const place = target.destination;
  const database = source.kind === 'database';
  let connection: Connection | undefined;
  if (place.kind === 'local' && !place.path) return t('Choose the folder on this computer.');
  if (place.kind === 'storage' && (!place.profile_id || !place.bucket)) return t('Choose the storage profile and bucket.');
  if (place.kind === 'connection') {
    connection = connections.find((c) => c.id === place.connection_id);
    if (!place.connection_id || !connection) return t('Choose the connection.');
    if (isReadOnly(connection))
      return t('This connection was signed in with read-only access, so files cannot be copied into it.');
  }
  const from = sourcePlace(source);
  if (from && (placeContains(from, place) || placeContains(place, from))) return t('The destination is the source folder, or inside it.');
  if (target.engine === 'encrypted') {
    const r = target.retention;
    if (![r.last, r.daily, r.weekly, r.monthly, r.yearly].some((count) => count > 0)) return t('Keep at least one snapshot.');
    if (place.kind === 'storage' && !place.prefix) return t('Choose or add an empty folder in the bucket for the encrypted backup.');
    if (place.kind === 'connection' && /^\/*$/.test(place.path)) return t('Choose a folder on the server for the encrypted backup.');
    if (isCloudDrive(connection))
      return t(
        'Encrypted backups go to a server (SFTP, SMB, WebDAV, FTPS), a folder or object storage, not to OneDrive or Google Drive.',
      );
    return null;
  }
  if (target.encrypt_files) {
    if (place.kind === 'storage' && !place.prefix)
      return database
        ? t('Choose or add an empty folder in the bucket for the encrypted backup.')
        : t('Choose or add an empty folder in the bucket for the encrypted files.');
    if (place.kind === 'connection' && /^[/~]*$/.test(place.path))
      return database
        ? t('Choose a folder on the server for the encrypted backup.')
        : t('Choose a folder on the server for the encrypted files.');
  }
  if (target.keep < 1 && !(isFolderSource(source) && !target.dated_folders)) return t('Keep at least one copy.');
  return null;
}

/** Where the blocker points: the name, the source, or a destination by index. */
export type ProblemPlace = { at: 'name' } | { at: 'source' } | { at: 'targets' } | { at: 'target'; index: number };
export interface PlanProblem {
  text: string;
  place: ProblemPlace;
}

function sourceProblem(source: Source, hasSavedSecret: boolean, secret: string): string | null {
  switch (source.kind) {
    case 'local':
      return source.path ? null : t('Choose the folder to back up.');
    case 'storage':
      return source.profile_id && source.bucket ? null : t('Choose the bucket to back up.');
    case 'connection':
      return source.connection_id ? null : t('Choose the connection to back up from.');
    case 'database':
      return databaseProblem(source);
    case 'image':
      return imageProblem(source, hasSavedSecret, secret);
  }
}

function databaseProblem(source: DatabaseSource): string | null {
  if (!source.host || source.port === 0) return t('Enter the database server and port.');
  if (!source.user && !source.windows_auth && source.engine !== 'mongodb') return t('Enter the database user.');
  if (source.engine === 'sqlserver' && !source.server_folder.trim()) return t('Enter the folder SQL Server writes backups to.');
  return null;
}

function imageProblem(source: ImageSource, hasSavedSecret: boolean, secret: string): string | null {
  if (source.platform === 'collector') {
    if (!source.collector_id) return t('Choose the server, or add one with Ambervault Collector.');
  } else if (source.platform === 'openstack') {
    if (!source.auth_url || !source.credential_id)
      return t('Enter the Identity (Keystone) address and the application credential ID.');
  } else {
    if (!source.connection_id) return t('Choose the connection to the server.');
    if (!source.temp_dir.startsWith('/')) return t('The temporary folder on the server must start with /.');
  }
  if (source.platform !== 'collector' && source.machines.length === 0)
    return source.platform === 'lvm' ? t('Choose the volumes to back up.') : t('Choose the machines to back up.');
  if (source.platform === 'openstack' && !secret && !hasSavedSecret) return t('Enter the application credential secret.');
  return null;
}

/** The first problem of the plan, in the order the blocker names them. */
export function planProblem(
  spec: JobSpec,
  context: { connections: readonly Connection[]; hasSavedSecret: boolean; secret: string },
): PlanProblem | null {
  if (!spec.name.trim()) return { text: t('Give the plan a name.'), place: { at: 'name' } };
  const source = sourceProblem(spec.source, context.hasSavedSecret, context.secret);
  if (source) return { text: source, place: { at: 'source' } };
  if (spec.targets.length === 0) return { text: t('Add a destination.'), place: { at: 'targets' } };
  for (const [index, target] of spec.targets.entries()) {
    const problem = targetProblem(spec.source, target, context.connections);
    if (problem)
      return { text: t('Destination {index}: {problem}', { index: index + 1, problem }), place: { at: 'target', index } };
  }
  return null;
}

/** Non-empty trimmed lines. */
export const lines = (text: string) =>
  text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');

export const hasEncryptedTarget = (spec: JobSpec) => spec.targets.some((target) => target.engine === 'encrypted');

/** Whether "Only these files" applies: folder sources, except a local folder backed up as snapshots. */
export function includeApplies(spec: JobSpec): boolean {
  return isFolderSource(spec.source) && !(spec.source.kind === 'local' && hasEncryptedTarget(spec));
}

/** The plan as it is sent to be saved. */
export function cleanSpec(spec: JobSpec, patterns: { include: string; exclude: string }): JobSpec {
  const folder = isFolderSource(spec.source);
  const database = spec.source.kind === 'database';
  const localSnapshots = spec.source.kind === 'local' && hasEncryptedTarget(spec);
  return {
    ...spec,
    name: spec.name.trim(),
    exclude: folder ? lines(patterns.exclude) : [],
    include: includeApplies(spec) ? lines(patterns.include) : [],
    before_command: spec.before_command.trim(),
    use_vss: localSnapshots && spec.use_vss,
    targets: spec.targets.map((target) => {
      const files = target.engine === 'files';
      const dated = (database && files && target.encrypt_files) || (folder && files && target.dated_folders);
      return {
        ...target,
        dated_folders: dated,
        encrypt_files: (database || folder) && files && target.encrypt_files,
        skip_existing: files && target.mode === 'copy' && !dated && target.skip_existing,
      };
    }),
  };
}

/** The typed secret, or null to keep the saved one (or when the source has none). */
export function sourceSecretToSend(source: Source, secret: string): string | null {
  const takesSecret =
    (source.kind === 'database' && !source.windows_auth) || (source.kind === 'image' && source.platform === 'openstack');
  return takesSecret && secret ? secret : null;
}

/** How it is kept: the storage options offered for a source and destination. */
export type KeptAs = 'encrypted_dumps' | 'encrypted' | 'encrypted_files' | 'files';

export function keptAs(target: Target): KeptAs {
  if (target.engine === 'encrypted') return 'encrypted';
  return target.encrypt_files ? 'encrypted_files' : 'files';
}

export function keptOptions(source: Source, target: Target): KeptAs[] {
  if (source.kind === 'database')
    return ['encrypted_dumps', ...(target.engine === 'encrypted' ? (['encrypted'] as KeptAs[]) : []), 'files'];
  if (source.kind === 'local') return ['encrypted', 'encrypted_files', 'files'];
  if (source.kind === 'image') return [];
  return ['encrypted_files', 'files'];
}

export function applyKeptAs(source: Source, target: Target, option: KeptAs): Target {
  const database = source.kind === 'database';
  const keep = target.keep >= 1 ? target.keep : 14;
  switch (option) {
    case 'encrypted_dumps':
      return { ...target, engine: 'files', encrypt_files: true, dated_folders: true, keep };
    case 'encrypted':
      return { ...target, engine: 'encrypted', encrypt_files: false, ...(database ? { dated_folders: false } : {}) };
    case 'encrypted_files':
      return { ...target, engine: 'files', encrypt_files: true };
    case 'files':
      return database
        ? { ...target, engine: 'files', encrypt_files: false, dated_folders: false, keep }
        : { ...target, engine: 'files', encrypt_files: false };
  }
}

export type ScheduleKind = Schedule['kind'];

/** A schedule of another kind, keeping the time of day (02:00 when the old one had none). */
export function scheduleOfKind(kind: ScheduleKind, old: Schedule): Schedule {
  const hour = 'hour' in old ? old.hour : 2;
  const minute = 'minute' in old ? old.minute : 0;
  switch (kind) {
    case 'manual':
      return { kind };
    case 'interval':
      return { kind, minutes: 60 };
    case 'daily':
      return { kind, hour, minute };
    case 'weekly':
      return { kind, weekday: 6, hour, minute };
    case 'monthly':
      return { kind, day: 1, hour, minute };
    case 'yearly':
      return { kind, month: 1, day: 1, hour, minute };
  }
}

export const INTERVAL_MINUTES = [15, 30, 60, 120, 180, 360, 720, 1440];

export function intervalLabel(minutes: number): string {
  if (minutes < 60) return t('{count} minutes', { count: minutes });
  if (minutes === 60) return t('1 hour');
  if (minutes === 1440) return t('24 hours');
  return t('{count} hours', { count: minutes / 60 });
}

export const BANDWIDTH_KIB = [0, 1024, 5120, 10240, 51200, 102400];

/** A number kept within its range; anything else becomes the fallback. */
export function boundedNumber(text: string, min: number, max: number, fallback: number): number {
  if (!/^\d+$/.test(text.trim())) return fallback;
  const value = Number(text.trim());
  return value >= min && value <= max ? value : fallback;
}

/** A typed new-folder name as a prefix below the current one, or null when it is refused. */
export function newFolderName(input: string): string | null {
  const name = input.trim().replace(/^\/+/, '').replace(/\/+$/, '');
  if (!name) return null;
  if (name.split('/').some((part) => part === '' || part === '.' || part === '..')) return null;
  return name;
}

/** The place a destination gets when its kind is switched. */
export function placeOfKind(
  kind: Place['kind'],
  context: { activeProfileId: string | null; connections: readonly Connection[]; encrypted: boolean },
): Place {
  if (kind === 'local') return { kind, path: '' };
  if (kind === 'storage') return { kind, profile_id: context.activeProfileId ?? '', bucket: '', prefix: '' };
  const usable = context.connections.find((c) => !isReadOnly(c) && !(context.encrypted && isCloudDrive(c)));
  return { kind, connection_id: usable?.id ?? '', path: '' };
}

const SUDO_REFUSALS = [
  'is not in the sudoers file',
  'is not allowed to execute',
  'is not allowed to run sudo',
  'may not run sudo',
  'a password is required',
  'incorrect password attempt',
  'a terminal is required',
];

export function isSudoRefusal(error: string): boolean {
  const lower = error.toLowerCase();
  return SUDO_REFUSALS.some((pattern) => lower.includes(pattern));
}

export function sudoUser(user: string | null | undefined): string {
  return user && /^[A-Za-z_][A-Za-z0-9_.-]*$/.test(user) ? user : 'USER';
}

/**
 * The commands the image backup runs on a server with sudo, with full paths. The drop-in allows
 * these and nothing else: a backup account must never hold unrestricted passwordless root.
 */
export const SUDO_COMMANDS = [
  '/usr/bin/virsh',
  '/usr/sbin/lvs',
  '/usr/sbin/vgs',
  '/usr/sbin/lvcreate',
  '/usr/sbin/lvremove',
  '/usr/sbin/lvdisplay',
  '/usr/bin/qemu-img',
  '/usr/bin/dd',
  '/usr/bin/sha256sum',
];

/** The four lines that let the user run the image commands with sudo, and nothing more. */
export function sudoCommands(user: string): string[] {
  return [
    'su -',
    `echo '${user} ALL=(root) NOPASSWD: ${SUDO_COMMANDS.join(', ')}' > /etc/sudoers.d/ambrel-data`,
    'chmod 440 /etc/sudoers.d/ambrel-data && visudo -cf /etc/sudoers.d/ambrel-data',
    'exit',
  ];
}

export const SOURCE_TILES: Array<{ group: string; tiles: Array<{ choice: SourceChoice; label: string; sub: string }> }> = [
  {
    group: msg('Files and folders'),
    tiles: [
      { choice: 'local', label: msg('Folder on this computer'), sub: msg('Internal, USB or mounted NAS') },
      { choice: 'storage', label: msg('Object storage (S3)'), sub: msg('A second copy from a bucket') },
      { choice: 'sftp', label: 'SFTP', sub: msg('Linux / Unix servers') },
      { choice: 'smb', label: 'SMB', sub: msg('Windows shares, NAS') },
      { choice: 'webdav', label: 'WebDAV', sub: msg('Nextcloud, SharePoint') },
      { choice: 'ftps', label: 'FTPS', sub: msg('FTP over TLS') },
      { choice: 'onedrive', label: 'OneDrive', sub: msg('Personal, Microsoft 365') },
      { choice: 'google_drive', label: 'Google Drive', sub: msg('Personal, Workspace') },
    ],
  },
  {
    group: msg('Databases (dumped, then backed up)'),
    tiles: [
      { choice: 'postgres', label: 'PostgreSQL', sub: 'pg_dump' },
      { choice: 'mysql', label: 'MySQL / MariaDB', sub: 'mysqldump' },
      { choice: 'sqlserver', label: 'SQL Server', sub: 'BACKUP DATABASE' },
      { choice: 'mongodb', label: 'MongoDB', sub: 'mongodump' },
    ],
  },
  {
    group: msg('Servers and virtual machines (packed as qcow2 images)'),
    tiles: [
      { choice: 'kvm', label: msg('KVM / libvirt VMs'), sub: msg('Over SSH to the KVM host') },
      { choice: 'openstack', label: msg('OpenStack instances'), sub: msg('Instance snapshot → image') },
      { choice: 'collector', label: msg('Server with Ambervault Collector'), sub: msg('Linux, Windows Server · no downtime') },
      { choice: 'lvm', label: msg('Linux server'), sub: msg('LVM volumes over SSH') },
    ],
  },
];
