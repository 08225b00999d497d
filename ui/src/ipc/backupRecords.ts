/** Backup plan records as the plan commands send and take them (snake_case JSON). */

export type Place =
  | { kind: 'local'; path: string }
  | { kind: 'storage'; profile_id: string; bucket: string; prefix: string }
  | { kind: 'connection'; connection_id: string; path: string };

export type DatabaseEngine = 'postgres' | 'mysql' | 'sqlserver' | 'mongodb';
export type TlsMode = 'off' | 'prefer' | 'require' | 'verify';

export interface DatabaseSource {
  kind: 'database';
  engine: DatabaseEngine;
  host: string;
  port: number;
  user: string;
  tls: TlsMode;
  windows_auth: boolean;
  databases: string[];
  server_folder: string;
  local_folder: string;
  auth_database: string;
}

export type ImagePlatform = 'kvm' | 'openstack' | 'lvm' | 'collector';

export interface ImageSource {
  kind: 'image';
  platform: ImagePlatform;
  connection_id: string;
  temp_dir: string;
  sudo: boolean;
  snapshot_size: string;
  tls_insecure: boolean;
  auth_url: string;
  credential_id: string;
  region: string;
  collector_id: string;
  machines: string[];
  exclude: string[];
}

export type Source = Place | DatabaseSource | ImageSource;

export type Schedule =
  | { kind: 'manual' }
  | { kind: 'interval'; minutes: number }
  | { kind: 'daily'; hour: number; minute: number }
  | { kind: 'weekly'; weekday: number; hour: number; minute: number }
  | { kind: 'monthly'; day: number; hour: number; minute: number }
  | { kind: 'yearly'; month: number; day: number; hour: number; minute: number };

export interface Retention {
  last: number;
  daily: number;
  weekly: number;
  monthly: number;
  yearly: number;
}

export type Engine = 'files' | 'encrypted';

export interface Target {
  id: string;
  destination: Place;
  schedule: Schedule;
  engine: Engine;
  mode: 'copy' | 'mirror';
  skip_existing: boolean;
  dated_folders: boolean;
  encrypt_files: boolean;
  retention: Retention;
  keep: number;
  bandwidth_kib: number;
}

export type DataKind = 'business_data' | 'database' | 'system_config' | 'server_image';

export interface JobSpec {
  name: string;
  source: Source;
  targets: Target[];
  include: string[];
  exclude: string[];
  guard: { max_changed_percent: number; max_changed_files: number };
  data_kind: DataKind;
  before_command: string;
  use_vss: boolean;
}

export interface GuardReport {
  reasons: string[];
  source_files: number;
  source_bytes: number;
  destination_files: number;
  new_files: number;
  updated_files: number;
  deleted_files: number;
  samples: string[];
}

export type RunStatus = 'running' | 'completed' | 'warning' | 'failed' | 'blocked' | 'skipped' | 'cancelled';
export type RunTrigger = 'manual' | 'schedule' | 'catch_up' | 'approved' | 'restore' | 'restore_test';

export interface RunRecord {
  id: string;
  job_id: string | null;
  target_id: string | null;
  name: string;
  trigger: RunTrigger | string;
  status: RunStatus | string;
  started_at: number;
  finished_at: number | null;
  message: string | null;
  copied_files: number;
  copied_bytes: number;
  archived_files: number;
  deleted_files: number;
  verify_mismatches: number;
  guard: GuardReport | null;
  snapshot_id?: string | null;
}

export interface TargetState {
  target_id: string;
  next_run: number | null;
  last_run: RunRecord | null;
  last_success_at: number | null;
  last_source_bytes: number | null;
  blocked: { at: number; report: GuardReport } | null;
}

/** One "sync-progress" payload; a later one of the same run replaces it. */
export interface SyncProgress {
  job_id?: string | null;
  run_id: string;
  phase: string;
  bytes: number;
  total_bytes: number;
  transfers: number;
  total_transfers: number;
  speed: number | null;
}

export interface RunningRun {
  run_id: string;
  target_id: string | null;
  progress: SyncProgress | null;
}

/** A plan as `sync_list_jobs` answers it. */
export interface SyncJob {
  id: string;
  spec: JobSpec;
  enabled: boolean;
  created_at: number;
  updated_at?: number | null;
  targets: TargetState[];
  running: RunningRun[];
  has_source_secret: boolean;
}

export type WebdavVendor = 'nextcloud' | 'owncloud' | 'sharepoint' | 'sharepoint-ntlm' | 'other';

export type ConnectionKind =
  | { type: 'sftp'; host: string; port: number; user: string; key_file: string | null; host_keys?: string[] }
  | { type: 'smb'; host: string; port: number; user: string; domain: string }
  | { type: 'webdav'; url: string; vendor: WebdavVendor; user: string }
  | { type: 'ftps'; host: string; port: number; user: string; implicit_tls: boolean }
  | { type: 'onedrive'; account: string; drive_id: string; drive_type: string; drive_name: string; read_only: boolean }
  | {
      type: 'google_drive';
      account: string;
      shared_drive_id: string | null;
      shared_drive_name: string | null;
      read_only: boolean;
    };

export type ConnectionType = ConnectionKind['type'];

export interface Connection {
  id: string;
  name: string;
  kind: ConnectionKind;
  has_secret: boolean;
  created_at?: number;
  updated_at?: number;
}

export interface ConnectionInput {
  id: string | null;
  name: string;
  kind: ConnectionKind;
  secret: string | null;
  sign_in_id: string | null;
}

export interface SignInResult {
  account: string;
  drives: Array<{ id: string; name: string; drive_type: string }>;
  read_only: boolean;
  sign_in_id: string;
}

export interface Repository {
  id: string;
  name: string;
  place: Place;
  format: 'files' | 'snapshots';
  fingerprint: string;
  created_at?: number;
  key_saved_at: number | null;
  imported: boolean;
  plain_folder_names?: boolean;
  has_key?: boolean;
  plans?: string[];
}

export interface StoragePlace {
  profile_id: string;
  bucket: string;
  prefix: string;
}

export interface Reporting {
  place: StoragePlace | null;
  machine_id: string;
  machine_name: string;
  last_published_at: number | null;
  last_error: string | null;
}

export interface BackupSettings {
  reporting: Reporting | null;
  host_name: string;
}

export interface EngineStatus {
  available: boolean;
  error: string | null;
  encrypted_available: boolean;
  version?: string | null;
  encrypted_version?: string | null;
}

export interface KeyFileSummary {
  kind: 'storage' | 'local' | 'server';
  name: string;
  format: string;
  plain_folder_names: boolean;
  bucket: string;
  prefix: string;
  server: string;
  path: string;
  endpoint: string;
  fingerprint: string;
  created_at: string;
}

export interface Snapshot {
  id: string;
  short_id: string;
  time: string;
  hostname: string;
  paths: string[];
  summary: { total_files_processed: number; total_bytes_processed: number } | null;
}

export interface RestoreRequest {
  profile_id: string;
  bucket: string;
  prefix: string;
  at: string | null;
  target: Place;
}

export interface SnapshotRestoreRequest {
  repository_id: string;
  snapshot_id: string;
  root: string | null;
  target: string;
}

export interface PlanReport {
  id: string;
  name: string;
  data_kind: string;
  engine: string;
  source: string;
  destination: string;
  bucket: string;
  prefix: string;
  enabled: boolean;
  blocked: boolean;
  schedule: Schedule;
  created_at: number;
  last_status: string | null;
  last_success_at: number | null;
  second_copy: boolean;
  key_saved: boolean | null;
  direction?: string | null;
}

export interface MachineReport {
  machine_id: string;
  machine_name: string;
  published_at: number;
  os: string;
  app_version: string;
  plans: PlanReport[];
}

export interface DatabaseCheck {
  version: string;
  databases: string[];
  tool: string;
  warning?: string | null;
}

export interface MachineEntry {
  name: string;
  detail?: string | null;
}

export interface CollectorLink {
  id: string;
  name: string;
  host: string;
  port: number;
  os_name: string;
  version: string;
  plans?: string[];
}

export interface CollectorConfig {
  port: number;
  listen: string;
  cpu_percent: number;
  memory_mb: number;
  min_free_percent: number;
  work_dir: string;
}

export interface CollectorPartition {
  number: number | null;
  start?: number;
  fs: string;
  mount: string;
  size: number;
  method: string;
  reason: string;
  used: number;
  volumes: string[];
}

export interface CollectorDisk {
  id: string;
  size: number;
  table: string;
  model: string;
  supported: boolean;
  reason: string;
  partitions: CollectorPartition[];
}

export interface CollectorInfo {
  os: string;
  config: CollectorConfig;
  work_free: number;
  disks: CollectorDisk[];
  problems: string[];
}

export interface CollectorPairing {
  link: CollectorLink;
  warning: string | null;
  info: { os_name: string; arch: string; disks: number; config: { port: number } } | null;
  notes: string[];
}

export interface CollectorCheck {
  ok: boolean;
  work_needed: number | null;
  problems: string[];
}
