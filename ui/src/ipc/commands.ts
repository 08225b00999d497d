/**
 * The one map of the back-end commands and events the page uses: argument keys and result
 * types. The IPC client and the page tests' fake host are both typed by it, so they cannot drift.
 */
import type {
  AccountInfo,
  BucketProtection,
  BucketWithRegion,
  CloudAnswer,
  CloudPreview,
  ConnectionResult,
  CopyItem,
  DesktopIntegration,
  EndpointPolicy,
  FolderSyncOptions,
  FolderSyncPreview,
  LogFileInfo,
  ObjectContent,
  ObjectListing,
  ObjectMetadata,
  ObjectPermissions,
  ObjectSearchResult,
  PinnedDestination,
  Profile,
  QuickUploadQueued,
  QuickUploadRequest,
  SortDirection,
  SortField,
  TransferJob,
  TransferUpdate,
  UrlImportEntry,
  VersionCursor,
  VersionHistory,
} from './records';
import type {
  BackupSettings,
  CollectorCheck,
  CollectorConfig,
  CollectorInfo,
  CollectorLink,
  CollectorPairing,
  Connection,
  ConnectionInput,
  DatabaseCheck,
  DatabaseSource,
  EngineStatus,
  ImageSource,
  JobSpec,
  KeyFileSummary,
  MachineEntry,
  MachineReport,
  Place,
  Reporting,
  Repository,
  RestoreRequest,
  RunRecord,
  SignInResult,
  Snapshot,
  SnapshotRestoreRequest,
  StoragePlace,
  SyncJob,
  SyncProgress,
} from './backupRecords';

type Command<Args, Result> = { args: Args; result: Result };

/** The updater's records as the back end sends them. */
export interface UpdateSettings {
  automatic: boolean;
  install_in_background: boolean;
}
export type UpdatePhase =
  | { state: 'idle' | 'checking' | 'up_to_date' }
  | { state: 'downloading'; version: string; downloaded: number; total: number | null }
  | { state: 'ready'; version: string; notes: string | null }
  | { state: 'installing'; version: string }
  | { state: 'failed'; message: string };
export interface UpdateStateView {
  current_version: string;
  phase: UpdatePhase;
  manual: 'portable' | 'package' | 'translocated' | 'development' | null;
  last_checked: number | null;
  settings: UpdateSettings;
  install_when_idle: boolean;
  installed: { version: string; notes: string | null } | null;
}
export interface IdleCheck {
  backups: number;
  transfers: number;
}
type NoArgs = Record<never, never>;

export interface ObjectCopyArgs {
  sourceBucket: string;
  sourceRegion: string | null;
  sourceKey: string;
  destinationBucket: string;
  destinationRegion: string | null;
  destinationKey: string;
}

/** One object of a bucket, as the object commands name it. */
export interface ObjectRef {
  bucketName: string;
  bucketRegion: string | null;
  key: string;
}

/** A profile as the page sends it: no id for a new one, maybe a secret. */
export type ProfileInput = Omit<Profile, 'id'> & { id?: string };

export interface CommandMap {
  // Application shell
  get_system_language: Command<NoArgs, string>;
  set_ui_language: Command<{ language: string }, null>;
  get_log_file_info: Command<NoArgs, LogFileInfo>;
  // Profiles
  list_profiles: Command<NoArgs, Profile[]>;
  get_profile: Command<{ id: string }, Profile>;
  add_profile: Command<{ profile: ProfileInput }, Profile>;
  update_profile: Command<{ id: string; profile: ProfileInput }, Profile>;
  delete_profile: Command<{ id: string }, null>;
  set_active_profile: Command<{ id: string }, null>;
  get_active_profile: Command<NoArgs, Profile | null>;
  list_locked_profiles: Command<NoArgs, string[]>;
  test_connection: Command<{ profile: ProfileInput }, ConnectionResult>;
  get_endpoint_policy: Command<NoArgs, EndpointPolicy>;
  discover_local_profiles: Command<NoArgs, Array<{ name: string; region: string | null; sso: boolean }>>;
  check_aws_environment: Command<NoArgs, { access_key_id: boolean; secret_access_key: boolean }>;
  login_sso: Command<{ profileName: string }, string>;
  // Buckets
  list_buckets_with_regions: Command<NoArgs, BucketWithRegion[]>;
  refresh_s3_client: Command<NoArgs, null>;
  create_bucket: Command<{ bucketName: string; region: string }, null>;
  delete_bucket: Command<{ bucketName: string; bucketRegion: string | null; confirmation: string }, null>;
  get_bucket_policy: Command<{ bucketName: string; bucketRegion: string | null }, string | null>;
  put_bucket_policy: Command<
    { bucketName: string; bucketRegion: string | null; policy: string | null; expectedPolicy: string | null },
    null
  >;
  // Objects
  list_objects: Command<
    {
      bucketName: string;
      bucketRegion: string | null;
      prefix: string | null;
      /** "" lists every key under the prefix; null means "/". */
      delimiter: string | null;
      continuationToken: string | null;
      bypassCache: boolean;
      sortField: SortField | null;
      sortDirection: SortDirection | null;
    },
    ObjectListing
  >;
  search_objects: Command<
    { bucketName: string; bucketRegion: string | null; query: string; prefix: string | null },
    ObjectSearchResult
  >;
  /** Without a local file it stores an empty object: the folder marker. */
  put_object: Command<{ bucketName: string; bucketRegion: string | null; key: string; localPath?: string | null }, null>;
  copy_object: Command<ObjectCopyArgs, null>;
  move_object: Command<ObjectCopyArgs, null>;
  delete_objects: Command<{ bucketName: string; bucketRegion: string | null; keys: string[] }, null>;
  // One object: preview, editor, properties, permissions, history and links
  get_object_metadata: Command<ObjectRef, ObjectMetadata>;
  get_presigned_url: Command<ObjectRef & { expiresIn: number }, string>;
  get_object_content: Command<ObjectRef & { maxBytes: number }, ObjectContent>;
  /** Answers the new ETag; refused when the stored object no longer has `expectedEtag`. */
  put_object_content: Command<ObjectRef & { content: string; expectedEtag: string }, string | null>;
  set_object_content_type: Command<ObjectRef & { contentType: string }, null>;
  get_object_permissions: Command<ObjectRef & { isFolder: boolean }, ObjectPermissions>;
  set_object_permissions: Command<ObjectRef & { isFolder: boolean; cannedAcl: string }, { affected_count: number }>;
  list_object_versions: Command<{ bucket: string; region: string; key: string; cursor: VersionCursor | null }, VersionHistory>;
  /** Answers the id of the queued restore upload. */
  restore_object_version: Command<
    { bucket: string; region: string; key: string; versionId: string; expectedCurrentVersion: string; confirmed: boolean },
    string
  >;
  get_public_urls: Command<
    { bucket: string; region: string | null; keys: string[]; overrides: Record<string, string> | null },
    string[]
  >;
  check_public_url: Command<{ bucket: string; region: string | null; key: string; urlOverride: string | null }, string>;
  /** Answers the number of copies queued. */
  copy_between_profiles: Command<
    { items: CopyItem[]; destinationBucket: string; destinationRegion: string; destinationPrefix: string },
    number
  >;
  // Web imports and folder sync; each answers the number of transfers queued
  queue_url_imports: Command<{ bucket: string; region: string | null; prefix: string; entries: UrlImportEntry[] }, number>;
  preview_folder_sync: Command<
    { localPath: string; bucketName: string; bucketRegion: string | null; prefix: string; options: FolderSyncOptions },
    FolderSyncPreview
  >;
  start_folder_sync: Command<{ planId: string; replaceExisting: boolean }, number>;
  // Transfers
  list_transfers: Command<NoArgs, TransferJob[]>;
  queue_upload: Command<
    { bucketName: string; bucketRegion: string | null; key: string; localPath: string; totalBytes: number; replaceEtag: string | null },
    string
  >;
  queue_folder_upload: Command<
    { bucketName: string; bucketRegion: string | null; prefix: string; localPath: string; replaceEtags: Record<string, string> },
    number
  >;
  read_taken_versions: Command<{ bucketName: string; bucketRegion: string | null; key: string; folder: boolean }, Record<string, string>>;
  queue_download: Command<
    {
      bucketName: string;
      bucketRegion: string | null;
      key: string;
      localPath: string;
      totalBytes: number;
      overwrite: boolean;
    },
    string
  >;
  queue_folder_download: Command<
    { bucketName: string; bucketRegion: string | null; prefix: string; localPath: string },
    number
  >;
  queue_dropped_upload: Command<
    { profileId: string; bucket: string; prefix: string; paths: string[]; replaceEtags?: Record<string, string> },
    number
  >;
  cancel_transfer: Command<{ jobId: string }, boolean>;
  retry_transfer: Command<{ jobId: string; replaceEtag: string | null }, string | null>;
  remove_transfer: Command<{ jobId: string }, boolean>;
  clear_completed_transfers: Command<NoArgs, number>;
  set_transfer_concurrency: Command<{ maxConcurrency: number }, null>;
  set_transfer_part_concurrency: Command<{ parts: number }, null>;
  set_transfer_bandwidth: Command<{ bytesPerSecond: number }, null>;
  /** Writes a CSV export the page built. */
  docs_save_csv: Command<{ path: string; text: string }, null>;
  // Backup plans, runs and connections
  sync_list_jobs: Command<NoArgs, SyncJob[]>;
  sync_bucket_protection: Command<{ profileId: string; bucket: string }, BucketProtection>;
  sync_engine_status: Command<NoArgs, EngineStatus>;
  sync_save_job: Command<{ id: string | null; spec: JobSpec; sourceSecret: string | null }, SyncJob>;
  sync_delete_job: Command<{ id: string }, null>;
  sync_set_job_enabled: Command<{ id: string; enabled: boolean }, null>;
  sync_run_job: Command<{ id: string; targetId: string | null }, null>;
  sync_approve_blocked: Command<{ id: string; targetId: string }, null>;
  sync_cancel_run: Command<{ id: string }, null>;
  sync_list_history: Command<{ jobId: string | null }, RunRecord[]>;
  sync_list_connections: Command<NoArgs, Connection[]>;
  sync_save_connection: Command<{ input: ConnectionInput }, Connection>;
  sync_delete_connection: Command<{ id: string }, null>;
  sync_test_connection: Command<{ input: ConnectionInput }, string[]>;
  sync_list_folders: Command<{ connectionId: string; path: string }, string[]>;
  sync_sign_in: Command<{ provider: 'onedrive' | 'google_drive'; readOnly: boolean }, SignInResult>;
  sync_cancel_sign_in: Command<NoArgs, null>;
  sync_check_database: Command<{ source: DatabaseSource; secret: string | null; jobId: string | null }, DatabaseCheck>;
  sync_list_machines: Command<
    { source: DatabaseSource | ImageSource; secret: string | null; jobId: string | null },
    MachineEntry[]
  >;
  sync_restore: Command<{ request: RestoreRequest }, null>;
  // Encrypted backups, key files and central reports
  backup_list_repositories: Command<NoArgs, Repository[]>;
  backup_forget_repository: Command<{ id: string }, null>;
  backup_save_key_file: Command<{ repositoryId: string; path: string }, null>;
  backup_read_key_file: Command<{ path: string }, KeyFileSummary>;
  backup_import_key_file: Command<{ path: string; place: Place }, Repository>;
  backup_list_snapshots: Command<{ repositoryId: string }, Snapshot[]>;
  backup_restore_snapshot: Command<{ request: SnapshotRestoreRequest }, null>;
  backup_get_settings: Command<NoArgs, BackupSettings>;
  backup_save_reporting: Command<{ place: StoragePlace | null; machineName: string }, Reporting>;
  reports_publish_now: Command<NoArgs, number | null>;
  reports_list_machines: Command<NoArgs, MachineReport[]>;
  // Collector servers
  collector_list: Command<NoArgs, CollectorLink[]>;
  collector_installers: Command<NoArgs, { linux: string; windows: string } | null>;
  collector_install: Command<{ connectionId: string; port: number; sudo: boolean }, CollectorPairing>;
  collector_pair: Command<{ host: string; port: number; code: string }, CollectorPairing>;
  collector_info: Command<{ id: string }, CollectorInfo>;
  collector_configure: Command<{ id: string; config: CollectorConfig }, CollectorConfig>;
  collector_check: Command<{ source: ImageSource }, CollectorCheck>;
  collector_forget: Command<{ id: string }, null>;
  // Desktop integration and quick-upload pins
  get_desktop_integration: Command<NoArgs, DesktopIntegration>;
  set_desktop_integration: Command<{ contextMenu: boolean; startAtLogin: boolean }, DesktopIntegration>;
  list_pinned_destinations: Command<NoArgs, PinnedDestination[]>;
  unpin_destination: Command<{ id: string }, boolean>;
  pin_destination: Command<{ profileId: string; bucket: string; prefix: string }, PinnedDestination>;
  // Quick upload
  list_quick_upload_requests: Command<NoArgs, QuickUploadRequest[]>;
  submit_quick_upload: Command<
    { requestId: string; profileId: string; bucket: string; prefix: string; pin: boolean },
    number
  >;
  cancel_quick_upload: Command<{ requestId: string }, boolean>;
  list_destination_buckets: Command<{ profileId: string }, string[]>;
  list_destination_folders: Command<{ profileId: string; bucket: string; prefix: string }, string[]>;
  // Cloud account
  ambrel_account_info: Command<NoArgs, AccountInfo>;
  ambrel_restore: Command<NoArgs, CloudAnswer | null>;
  ambrel_login: Command<
    { email: string; password: string; remember: boolean; organizationId: string | null },
    CloudAnswer
  >;
  ambrel_mfa_verify: Command<{ code: string; recovery: boolean }, CloudAnswer>;
  ambrel_password_change: Command<{ newPassword: string }, CloudAnswer>;
  ambrel_mfa_enroll_start: Command<NoArgs, CloudAnswer>;
  ambrel_mfa_enroll_complete: Command<{ code: string }, CloudAnswer>;
  ambrel_recovery_ack: Command<NoArgs, CloudAnswer>;
  ambrel_login_cancel: Command<NoArgs, null>;
  ambrel_password_forgot: Command<{ email: string }, CloudAnswer>;
  ambrel_password_reset: Command<{ email: string; code: string; newPassword: string }, CloudAnswer>;
  ambrel_logout: Command<NoArgs, null>;
  ambrel_switch_organization: Command<{ organizationId: string }, CloudAnswer>;
  ambrel_request: Command<
    {
      method: string;
      path: string;
      body?: unknown;
      idempotencyKey?: string | null;
      target?: 'iam' | 'ambr' | null;
    },
    CloudAnswer
  >;
  ambrel_preview_open: Command<{ projectId: string; bucket: string; key: string }, CloudPreview>;
  ambrel_preview_close: Command<{ id: string }, null>;
  ambrel_open_with_app: Command<{ projectId: string; bucket: string; key: string }, null>;
  ambrel_queue_upload: Command<{ projectId: string; bucket: string; prefix: string; paths: string[] }, number>;
  ambrel_queue_download: Command<
    {
      projectId: string;
      bucket: string;
      items: Array<{ key: string; folder?: boolean; size?: number }>;
      basePrefix: string;
      localDir: string;
    },
    number
  >;
  update_status: Command<NoArgs, UpdateStateView>;
  update_check: Command<NoArgs, UpdateStateView>;
  update_install: Command<NoArgs, null>;
  update_busy: Command<NoArgs, IdleCheck>;
  update_save_settings: Command<{ settings: Partial<UpdateSettings> }, UpdateStateView>;
  update_install_when_idle: Command<{ enabled: boolean }, UpdateStateView>;
  update_dismiss_installed: Command<NoArgs, UpdateStateView>;
}

export type CommandName = keyof CommandMap;
export type ArgsOf<K extends CommandName> = CommandMap[K]['args'];
export type ResultOf<K extends CommandName> = CommandMap[K]['result'];

export interface EventMap {
  'transfer-added': TransferJob;
  'transfer-update': TransferUpdate;
  'open-guide': unknown;
  'pinned-destinations-changed': PinnedDestination[];
  'quick-upload-request': QuickUploadRequest;
  'quick-upload-queued': QuickUploadQueued;
  'sync-changed': unknown;
  'sync-progress': SyncProgress;
  'update://changed': UpdateStateView;
  'update://confirm': null;
}

export type EventName = keyof EventMap;

export const TRANSFER_ADDED_EVENT = 'transfer-added';
export const TRANSFER_UPDATE_EVENT = 'transfer-update';
export const OPEN_GUIDE_EVENT = 'open-guide';
export const PINNED_DESTINATIONS_EVENT = 'pinned-destinations-changed';
export const QUICK_UPLOAD_REQUEST_EVENT = 'quick-upload-request';
export const QUICK_UPLOAD_QUEUED_EVENT = 'quick-upload-queued';
export const SYNC_CHANGED_EVENT = 'sync-changed';
export const SYNC_PROGRESS_EVENT = 'sync-progress';
export const UPDATE_CHANGED_EVENT = 'update://changed';
export const UPDATE_CONFIRM_EVENT = 'update://confirm';
