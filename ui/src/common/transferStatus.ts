/** What a transfer's status says: running, failed or finished. */
import type { TransferStatus } from '../ipc/records';

export const isFailed = (status: TransferStatus): status is { Failed: string } =>
  typeof status === 'object' && status !== null && 'Failed' in status;
export const failureMessage = (status: TransferStatus): string | undefined =>
  isFailed(status) ? status.Failed : undefined;
export const isActive = (status: TransferStatus): boolean => status === 'Pending' || status === 'InProgress';
export const isFinished = (status: TransferStatus): boolean =>
  status === 'Completed' || status === 'Cancelled' || isFailed(status);

// How the back end says that an upload was refused because its name is taken, or because the
// version it was let replace changed.
const NAME_TAKEN = ['is already in this folder; nothing was overwritten.', 'changed since it was read; nothing was overwritten.'];

/** An upload that failed only because an object of its name is already there. */
export const failedOnTakenName = (job: { transfer_type: string; status: TransferStatus }): boolean =>
  job.transfer_type === 'Upload' && NAME_TAKEN.some((text) => failureMessage(job.status)?.includes(text));
