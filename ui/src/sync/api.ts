/** The commands of the folder sync dialog. */
import { invokeCommand } from '../ipc/client';
import type { FolderSyncOptions } from '../ipc/records';

export const syncApi = {
  preview: (
    localPath: string,
    bucketName: string,
    bucketRegion: string | null,
    prefix: string,
    expectedProfileId: string,
    options: FolderSyncOptions,
  ) => invokeCommand('preview_folder_sync', { localPath, bucketName, bucketRegion, prefix, expectedProfileId, options }),
  start: (planId: string, replaceExisting: boolean, expectedProfileId: string) =>
    invokeCommand('start_folder_sync', { planId, replaceExisting, expectedProfileId }),
};
