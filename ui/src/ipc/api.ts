/** The command operations the pages call, each naming its command and argument keys once. */
import { invokeCommand } from './client';
import type { ProfileInput } from './commands';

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
};

export const transferApi = {
  /** Callers pass 1024 times the KiB/s value. */
  setBandwidth: (bytesPerSecond: number) => invokeCommand('set_transfer_bandwidth', { bytesPerSecond }),
  listTransfers: () => invokeCommand('list_transfers', {}),
  cancelTransfer: (jobId: string) => invokeCommand('cancel_transfer', { jobId }),
  retryTransfer: (jobId: string) => invokeCommand('retry_transfer', { jobId }),
  removeTransfer: (jobId: string) => invokeCommand('remove_transfer', { jobId }),
  clearCompletedTransfers: () => invokeCommand('clear_completed_transfers', {}),
  setConcurrency: (maxConcurrency: number) => invokeCommand('set_transfer_concurrency', { maxConcurrency }),
  setPartConcurrency: (parts: number) => invokeCommand('set_transfer_part_concurrency', { parts }),
};

export const syncJobsApi = {
  listJobs: () => invokeCommand('sync_list_jobs', {}),
};

export const quickUploadApi = {
  listPins: () => invokeCommand('list_pinned_destinations', {}),
  unpin: (id: string) => invokeCommand('unpin_destination', { id }),
};

export const desktopApi = {
  get: () => invokeCommand('get_desktop_integration', {}),
  set: (contextMenu: boolean, startAtLogin: boolean) =>
    invokeCommand('set_desktop_integration', { contextMenu, startAtLogin }),
};

export const logApi = {
  getLogFileInfo: () => invokeCommand('get_log_file_info', {}),
};
