/** The commands only the quick-upload dialog uses. */
import { invokeCommand } from '../ipc/client';

export const quickUploadApi = {
  listRequests: () => invokeCommand('list_quick_upload_requests', {}),
  listPins: () => invokeCommand('list_pinned_destinations', {}),
  listBuckets: (profileId: string) => invokeCommand('list_destination_buckets', { profileId }),
  listFolders: (profileId: string, bucket: string, prefix: string) =>
    invokeCommand('list_destination_folders', { profileId, bucket, prefix }),
  submit: (requestId: string, profileId: string, bucket: string, prefix: string, pin: boolean) =>
    invokeCommand('submit_quick_upload', { requestId, profileId, bucket, prefix, pin }),
  cancel: (requestId: string) => invokeCommand('cancel_quick_upload', { requestId }),
};
