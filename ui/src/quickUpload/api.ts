/** The commands only the quick-upload dialog uses, and the destination listing it shares. */
import { destinationApi } from '../ipc/api';
import { invokeCommand } from '../ipc/client';

export const quickUploadApi = {
  listRequests: () => invokeCommand('list_quick_upload_requests', {}),
  listPins: () => invokeCommand('list_pinned_destinations', {}),
  ...destinationApi,
  submit: (requestId: string, profileId: string, bucket: string, prefix: string, pin: boolean) =>
    invokeCommand('submit_quick_upload', { requestId, profileId, bucket, prefix, pin }),
  cancel: (requestId: string) => invokeCommand('cancel_quick_upload', { requestId }),
};
