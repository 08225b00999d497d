/**
 * The command operations several features call, each naming its command and argument keys once.
 * A feature's own commands are in its api.ts.
 */
import { activeProfileId } from './activeProfile';
import { invalidateCache, invokeCommand } from './client';
import type { ObjectCopyArgs, ProfileInput } from './commands';
import type { CopyItem, SortDirection, SortField } from './records';
import type {
  CollectorConfig,
  ConnectionInput,
  DatabaseSource,
  ImageSource,
  JobSpec,
  Place,
  RestoreRequest,
  SnapshotRestoreRequest,
  StoragePlace,
} from './backupRecords';

export const COPY_PROFILE_CHANGED_MESSAGE = 'The active profile changed. Copy or select the items again.';
export const PASTE_PROFILE_CHANGED_MESSAGE = 'The destination profile changed. Paste again.';

/** Runs a call that changes stored objects, then tells the object views, also when it failed. */
async function changingObjects<T>(call: Promise<T>): Promise<T> {
  try {
    return await call;
  } finally {
    invalidateCache('objects');
  }
}

function changedObjects<T>(result: T): T {
  invalidateCache('objects');
  return result;
}

function changedBuckets<T>(result: T): T {
  invalidateCache('buckets');
  return result;
}

const orNull = (text: string | null | undefined) => (text ? text : null);

export const profileApi = {
  listProfiles: () => invokeCommand('list_profiles', {}),
  getProfile: (id: string) => invokeCommand('get_profile', { id }),
  addProfile: (profile: ProfileInput) => invokeCommand('add_profile', { profile }),
  updateProfile: (id: string, profile: ProfileInput) => invokeCommand('update_profile', { id, profile }),
  deleteProfile: (id: string) => invokeCommand('delete_profile', { id }),
  setActiveProfile: (id: string) => invokeCommand('set_active_profile', { id }),
  getActiveProfile: () => invokeCommand('get_active_profile', {}),
  testConnection: (profile: ProfileInput) => invokeCommand('test_connection', { profile }),
  discoverLocalProfiles: () => invokeCommand('discover_local_profiles', {}),
  loginSso: (profileName: string) => invokeCommand('login_sso', { profileName }),
  checkAwsEnvironment: () => invokeCommand('check_aws_environment', {}),
  getEndpointPolicy: () => invokeCommand('get_endpoint_policy', {}),
  setUiLanguage: (language: string) => invokeCommand('set_ui_language', { language }),
  getSystemLanguage: () => invokeCommand('get_system_language', {}),
  listLockedProfiles: () => invokeCommand('list_locked_profiles', {}),
};

export const bucketApi = {
  listBucketsWithRegions: () => invokeCommand('list_buckets_with_regions', {}),
  refreshS3Client: () => invokeCommand('refresh_s3_client', {}),
  createBucket: (bucketName: string, region: string, expectedProfileId: string) =>
    invokeCommand('create_bucket', { bucketName, region, expectedProfileId }).then(changedBuckets),
  deleteBucket: (bucketName: string, bucketRegion: string | null, confirmation: string, expectedProfileId: string) =>
    invokeCommand('delete_bucket', { bucketName, bucketRegion, confirmation, expectedProfileId }).then(changedBuckets),
  getBucketPolicy: (bucketName: string, bucketRegion: string | null, expectedProfileId: string) =>
    invokeCommand('get_bucket_policy', { bucketName, bucketRegion, expectedProfileId }),
  putBucketPolicy: (
    bucketName: string,
    bucketRegion: string | null,
    policy: string | null,
    expectedPolicy: string | null,
    expectedProfileId: string,
  ) => invokeCommand('put_bucket_policy', { bucketName, bucketRegion, policy, expectedPolicy, expectedProfileId }),
};

export interface ListObjectsRequest {
  bucketName: string;
  bucketRegion: string | null;
  prefix?: string | null;
  /** null sends no delimiter; "" lists every key under the prefix. */
  delimiter?: string | null;
  continuationToken?: string | null;
  bypassCache?: boolean;
  sortField?: SortField | null;
  sortDirection?: SortDirection | null;
  expectedProfileId?: string | null;
}

export const objectApi = {
  listObjects: (request: ListObjectsRequest) =>
    invokeCommand('list_objects', {
      bucketName: request.bucketName,
      bucketRegion: request.bucketRegion,
      prefix: orNull(request.prefix),
      delimiter: request.delimiter === undefined ? '/' : request.delimiter,
      continuationToken: orNull(request.continuationToken),
      bypassCache: request.bypassCache ?? false,
      sortField: orNull(request.sortField) as SortField | null,
      sortDirection: orNull(request.sortDirection) as SortDirection | null,
      ...(request.expectedProfileId ? { expectedProfileId: request.expectedProfileId } : {}),
    }),
  searchObjects: (bucketName: string, bucketRegion: string | null, query: string, prefix = '') =>
    invokeCommand('search_objects', { bucketName, bucketRegion, query, prefix: orNull(prefix) }),
  getPresignedUrl: (bucketName: string, bucketRegion: string | null, key: string, expiresIn = 3600) =>
    invokeCommand('get_presigned_url', { bucketName, bucketRegion, key, expiresIn }),
  getObjectContent: (bucketName: string, bucketRegion: string | null, key: string, maxBytes: number) =>
    invokeCommand('get_object_content', { bucketName, bucketRegion, key, maxBytes }),
  putObjectContent: (
    bucketName: string,
    bucketRegion: string | null,
    key: string,
    content: string,
    expectedEtag: string,
    expectedProfileId: string,
  ) =>
    changingObjects(
      invokeCommand('put_object_content', { bucketName, bucketRegion, key, content, expectedEtag, expectedProfileId }),
    ),
  getObjectMetadata: (bucketName: string, bucketRegion: string | null, key: string) =>
    invokeCommand('get_object_metadata', { bucketName, bucketRegion, key }),
};

/** Copies and moves carry the profile the items were taken from; it must still be the active one. */
function copyOrMove(command: 'copy_object' | 'move_object', args: ObjectCopyArgs, expectedProfileId?: string | null) {
  const expected = expectedProfileId === undefined ? activeProfileId() : expectedProfileId;
  if (!expected || expected !== activeProfileId())
    return Promise.reject(new Error(COPY_PROFILE_CHANGED_MESSAGE));
  return changingObjects(invokeCommand(command, { ...args, expectedProfileId: expected }));
}

export const operationsApi = {
  putObject: (bucketName: string, bucketRegion: string | null, key: string, localPath?: string | null) =>
    invokeCommand('put_object', { bucketName, bucketRegion, key, localPath: localPath ?? null }).then(changedObjects),
  copyObject: (args: ObjectCopyArgs, expectedProfileId?: string | null) => copyOrMove('copy_object', args, expectedProfileId),
  moveObject: (args: ObjectCopyArgs, expectedProfileId?: string | null) => copyOrMove('move_object', args, expectedProfileId),
  getObjectMetadata: (bucketName: string, bucketRegion: string | null, key: string) =>
    invokeCommand('get_object_metadata', { bucketName, bucketRegion, key }),
  setObjectContentType: (bucketName: string, bucketRegion: string | null, key: string, contentType: string) =>
    invokeCommand('set_object_content_type', { bucketName, bucketRegion, key, contentType }).then(changedObjects),
  getObjectPermissions: (bucketName: string, bucketRegion: string | null, key: string, isFolder: boolean) =>
    invokeCommand('get_object_permissions', { bucketName, bucketRegion, key, isFolder }),
  setObjectPermissions: (bucketName: string, bucketRegion: string | null, key: string, isFolder: boolean, cannedAcl: string) =>
    invokeCommand('set_object_permissions', { bucketName, bucketRegion, key, isFolder, cannedAcl }).then(changedObjects),
  copyBetweenProfiles: (
    items: CopyItem[],
    destinationBucket: string,
    destinationRegion: string,
    destinationPrefix: string,
    expectedProfileId: string,
  ) =>
    expectedProfileId === activeProfileId()
      ? invokeCommand('copy_between_profiles', {
          items,
          destinationBucket,
          destinationRegion,
          destinationPrefix,
          expectedProfileId,
        })
      : Promise.reject(new Error(PASTE_PROFILE_CHANGED_MESSAGE)),
  deleteObjects: (bucketName: string, bucketRegion: string | null, keys: string[], expectedProfileId?: string | null) =>
    changingObjects(
      invokeCommand('delete_objects', {
        bucketName,
        bucketRegion,
        keys,
        expectedProfileId: expectedProfileId ?? activeProfileId(),
      }),
    ),
};

export const transferApi = {
  /** Callers pass 1024 times the KiB/s value. */
  setBandwidth: (bytesPerSecond: number) => invokeCommand('set_transfer_bandwidth', { bytesPerSecond }),
  listTransfers: () => invokeCommand('list_transfers', {}),
  /** `replaceEtag` lets the upload replace that version of an object of the same name (the one the user was asked about), keeping its settings. */
  queueUpload: (bucketName: string, bucketRegion: string | null, key: string, localPath: string, totalBytes: number, replaceEtag: string | null = null) =>
    invokeCommand('queue_upload', { bucketName, bucketRegion, key, localPath, totalBytes, replaceEtag }),
  queueDownload: (
    bucketName: string,
    bucketRegion: string | null,
    key: string,
    localPath: string,
    totalBytes: number,
    overwrite = false,
  ) => invokeCommand('queue_download', { bucketName, bucketRegion, key, localPath, totalBytes, overwrite }),
  /** A file whose key has a version in `replaceEtags` may replace only that version (the one the user was asked about). */
  queueFolderUpload: (bucketName: string, bucketRegion: string | null, prefix: string, localPath: string, replaceEtags: Record<string, string> = {}) =>
    invokeCommand('queue_folder_upload', { bucketName, bucketRegion, prefix, localPath, replaceEtags }),
  /** A file whose key has a version in `replaceEtags` may replace only that version (the one the user was asked about). */
  queueDroppedUpload: (profileId: string, bucket: string, prefix: string, paths: string[], replaceEtags: Record<string, string> = {}) =>
    invokeCommand('queue_dropped_upload', { profileId, bucket, prefix, paths, replaceEtags }),
  /** The version of the object at `key`, or with `folder` of every object below "key/", by key; fails when the look-up does. */
  readTakenVersions: (bucketName: string, bucketRegion: string | null, key: string, folder: boolean) =>
    invokeCommand('read_taken_versions', { bucketName, bucketRegion, key, folder }),
  queueFolderDownload: (bucketName: string, bucketRegion: string | null, prefix: string, localPath: string) =>
    invokeCommand('queue_folder_download', { bucketName, bucketRegion, prefix, localPath }),
  cancelTransfer: (jobId: string) => invokeCommand('cancel_transfer', { jobId }),
  retryTransfer: (jobId: string, replaceEtag: string | null = null) => invokeCommand('retry_transfer', { jobId, replaceEtag }),
  removeTransfer: (jobId: string) => invokeCommand('remove_transfer', { jobId }),
  clearCompletedTransfers: () => invokeCommand('clear_completed_transfers', {}),
  setConcurrency: (maxConcurrency: number) => invokeCommand('set_transfer_concurrency', { maxConcurrency }),
  setPartConcurrency: (parts: number) => invokeCommand('set_transfer_part_concurrency', { parts }),
};

/** Buckets and folders of any profile, for destination pickers. */
export const destinationApi = {
  listBuckets: (profileId: string) => invokeCommand('list_destination_buckets', { profileId }),
  listFolders: (profileId: string, bucket: string, prefix: string) =>
    invokeCommand('list_destination_folders', { profileId, bucket, prefix }),
};

export const syncJobsApi = {
  listJobs: () => invokeCommand('sync_list_jobs', {}),
  bucketProtection: (profileId: string, bucket: string) => invokeCommand('sync_bucket_protection', { profileId, bucket }),
  engineStatus: () => invokeCommand('sync_engine_status', {}),
  saveJob: (id: string | null, spec: JobSpec, sourceSecret: string | null) =>
    invokeCommand('sync_save_job', { id, spec, sourceSecret }),
  deleteJob: (id: string) => invokeCommand('sync_delete_job', { id }),
  setJobEnabled: (id: string, enabled: boolean) => invokeCommand('sync_set_job_enabled', { id, enabled }),
  runJob: (id: string, targetId: string | null) => invokeCommand('sync_run_job', { id, targetId }),
  approveBlocked: (id: string, targetId: string) => invokeCommand('sync_approve_blocked', { id, targetId }),
  cancelRun: (id: string) => invokeCommand('sync_cancel_run', { id }),
  listHistory: (jobId: string | null) => invokeCommand('sync_list_history', { jobId }),
  listConnections: () => invokeCommand('sync_list_connections', {}),
  saveConnection: (input: ConnectionInput) => invokeCommand('sync_save_connection', { input }),
  deleteConnection: (id: string) => invokeCommand('sync_delete_connection', { id }),
  testConnection: (input: ConnectionInput) => invokeCommand('sync_test_connection', { input }),
  listFolders: (connectionId: string, path: string) => invokeCommand('sync_list_folders', { connectionId, path }),
  signIn: (provider: 'onedrive' | 'google_drive', readOnly: boolean) => invokeCommand('sync_sign_in', { provider, readOnly }),
  cancelSignIn: () => invokeCommand('sync_cancel_sign_in', {}),
  checkDatabase: (source: DatabaseSource, secret: string | null, jobId: string | null) =>
    invokeCommand('sync_check_database', { source, secret, jobId }),
  listMachines: (source: DatabaseSource | ImageSource, secret: string | null, jobId: string | null) =>
    invokeCommand('sync_list_machines', { source, secret, jobId }),
  restore: (request: RestoreRequest) => invokeCommand('sync_restore', { request }),
  listRepositories: () => invokeCommand('backup_list_repositories', {}),
  forgetRepository: (id: string) => invokeCommand('backup_forget_repository', { id }),
  saveKeyFile: (repositoryId: string, path: string) => invokeCommand('backup_save_key_file', { repositoryId, path }),
  readKeyFile: (path: string) => invokeCommand('backup_read_key_file', { path }),
  importKeyFile: (path: string, place: Place) => invokeCommand('backup_import_key_file', { path, place }),
  listSnapshots: (repositoryId: string) => invokeCommand('backup_list_snapshots', { repositoryId }),
  restoreSnapshot: (request: SnapshotRestoreRequest) => invokeCommand('backup_restore_snapshot', { request }),
  getSettings: () => invokeCommand('backup_get_settings', {}),
  saveReporting: (place: StoragePlace | null, machineName: string) =>
    invokeCommand('backup_save_reporting', { place, machineName }),
  publishNow: () => invokeCommand('reports_publish_now', {}),
  listReports: () => invokeCommand('reports_list_machines', {}),
  saveCsv: (path: string, text: string) => invokeCommand('docs_save_csv', { path, text }),
};

export const collectorApi = {
  list: () => invokeCommand('collector_list', {}),
  installers: () => invokeCommand('collector_installers', {}),
  install: (connectionId: string, port: number, sudo: boolean) => invokeCommand('collector_install', { connectionId, port, sudo }),
  pair: (host: string, port: number, code: string) => invokeCommand('collector_pair', { host, port, code }),
  info: (id: string) => invokeCommand('collector_info', { id }),
  configure: (id: string, config: CollectorConfig) => invokeCommand('collector_configure', { id, config }),
  check: (source: ImageSource) => invokeCommand('collector_check', { source }),
  forget: (id: string) => invokeCommand('collector_forget', { id }),
};
