/** Records as the back end writes them (snake_case JSON), for the commands the page calls. */

export interface PublicUrls {
  base_url: string;
  include_bucket: boolean;
  bucket_overrides: Record<string, string>;
}

/** The secret may be sent with a profile but never comes back. */
export type CredentialType =
  | { type: 'Environment' }
  | { type: 'SharedConfig'; profile_name: string | null }
  | { type: 'Manual'; access_key_id: string; secret_access_key?: string }
  | { type: 'CustomEndpoint'; endpoint_url: string; access_key_id: string; secret_access_key?: string };

export interface Profile {
  public_urls: PublicUrls;
  id: string;
  secret_ref?: string | null;
  name: string;
  credential_type: CredentialType;
  region: string | null;
  path_style?: boolean | null;
  is_default: boolean;
  created_at?: string | null;
  updated_at?: string | null;
}

export interface EndpointPolicy {
  ambrel_endpoints: string[];
  default_endpoint: string;
  custom_endpoints: boolean;
  aws_profiles: boolean;
}

export interface ConnectionResult {
  success: boolean;
  message: string;
  region: string | null;
  bucket_count: number | null;
}

export interface BucketWithRegion {
  name: string;
  region: string;
  creation_date: string | null;
  object_count: number | null;
  total_size: number | null;
  total_size_formatted: string | null;
}

export type TransferStatus = 'Pending' | 'InProgress' | 'Completed' | 'Paused' | 'Cancelled' | { Failed: string };

export interface UrlImportInfo {
  max_attempts: number;
  max_bytes: number;
  sha256: string | null;
}

export interface TransferJob {
  id: string;
  profile_id: string;
  bucket: string;
  bucket_region: string | null;
  key: string;
  local_path?: string;
  transfer_type: 'Upload' | 'Download';
  status: TransferStatus;
  total_bytes: number;
  processed_bytes: number;
  bytes_per_second: number;
  phase: string | null;
  created_at: number;
  finished_at: number | null;
  parent_group_id: string | null;
  group_name: string | null;
  is_group_root: boolean;
  url_import: UrlImportInfo | null;
  ambrel: { projectId: string } | null;
}

/** The payload of "transfer-update". */
export interface TransferUpdate {
  job_id: string;
  phase?: string | null;
  bytes_per_second?: number | null;
  processed_bytes: number;
  total_bytes: number;
  status: TransferStatus;
  finished_at: number | null;
}

export interface LogFileInfo {
  log_file_path: string;
  log_dir_path?: string;
  panic_log_path: string;
  panic_log_exists: boolean;
}

export interface DesktopIntegration {
  context_menu: boolean;
  start_at_login: boolean;
  configured?: boolean;
  translocated: boolean;
  platform: string;
}

export interface PinnedDestination {
  id: string;
  profile_id: string;
  bucket: string;
  prefix: string;
  last_used_at?: number;
}

/** Files handed over by the file manager or a launch, waiting for the user to pick a destination. */
export interface QuickUploadRequest {
  request_id: string;
  items: Array<{ path: string; is_dir: boolean }>;
  files: number;
  folders: number;
  created_at: number;
}

/** A launch's files queued to the pinned destination it named. */
export interface QuickUploadQueued {
  count: number;
  profile_id: string;
  bucket: string;
  prefix: string;
}

/** What `ambrel_*` commands answer: the cloud's status, its body as JSON text and its request id. */
export interface CloudAnswer {
  status: number;
  body: string;
  requestId?: string | null;
}

export interface CloudPreview {
  id: string;
  url: string;
  contentType: string;
  size: number;
  name: string;
}

export interface AccountInfo {
  configured: boolean;
  account?: unknown;
}

/** One object of a listing; `last_modified` is RFC 3339 text. */
export interface ObjectEntry {
  key: string;
  last_modified: string | null;
  size: number;
  storage_class: string | null;
}

/** One page of a folder listing; `bucket_region` is set when the bucket's region was discovered. */
export interface ObjectListing {
  objects: ObjectEntry[];
  common_prefixes: string[];
  next_continuation_token: string | null;
  is_truncated: boolean;
  prefix: string;
  bucket_region: string | null;
}

export interface ObjectSearchResult {
  objects: ObjectEntry[];
  scanned_objects: number;
  is_truncated: boolean;
}

export type SortField = 'name' | 'size' | 'date' | 'class';
export type SortDirection = 'asc' | 'desc';

export interface BucketProtection {
  bucket: string;
  versioning: string | null;
  object_lock: boolean;
}

/** The head of one object; `user_metadata` maps names to values as stored. */
export interface ObjectMetadata {
  key: string;
  size: number;
  last_modified: string | null;
  content_type: string | null;
  e_tag: string | null;
  storage_class: string | null;
  user_metadata: Record<string, string>;
}

/** A text object as read, with the version and profile a save must match. */
export interface ObjectContent {
  content: string;
  e_tag: string | null;
  profile_id: string;
}

export interface AclGrant {
  grantee_type: string | null;
  display_name: string | null;
  id: string | null;
  uri: string | null;
  email_address: string | null;
  permission: string | null;
}

export interface ObjectPermissions {
  key: string;
  is_folder: boolean;
  /** "available" when the ACL could be read. */
  status: string;
  message: string | null;
  owner_display_name: string | null;
  owner_id: string | null;
  grants: AclGrant[];
  target_count: number;
}

export interface VersionCursor {
  key_marker: string;
  version_id_marker: string;
}

export interface ObjectVersion {
  version_id: string;
  is_latest: boolean;
  is_delete_marker: boolean;
  size: number | null;
  modified: string | null;
  etag: string | null;
}

export interface VersionHistory {
  versioning: string;
  versions: ObjectVersion[];
  next: VersionCursor | null;
}

/** An item of the in-app clipboard sent to a cross-profile copy (camelCase, as sent). */
export interface CopyItem {
  profileId: string;
  bucket: string;
  region: string;
  key: string;
  isFolder: boolean;
}

/** One web source of a URL import, as sent. */
export interface UrlImportEntry {
  url: string;
  path: string;
  headers: Record<string, string>;
  replace: boolean;
  sha256: string | null;
  max_bytes: number;
  max_attempts: number;
}

export interface FolderSyncOptions {
  include: string[];
  exclude: string[];
  skip_existing: boolean;
}

export interface FolderSyncEntry {
  key: string;
  action: string;
  size: number;
}

export interface FolderSyncPreview {
  id: string;
  entries: FolderSyncEntry[];
  new_files: number;
  changed_files: number;
  unverified_files: number;
  unchanged_files: number;
  remote_only_files: number;
  upload_bytes: number;
  filtered_files?: number;
  skipped_files?: number;
}
