/** What a transfer's status says: running, failed or finished. */
import type { TransferStatus } from '../ipc/records';

export const isFailed = (status: TransferStatus): status is { Failed: string } =>
  typeof status === 'object' && status !== null && 'Failed' in status;
export const failureMessage = (status: TransferStatus): string | undefined =>
  isFailed(status) ? status.Failed : undefined;
export const isActive = (status: TransferStatus): boolean => status === 'Pending' || status === 'InProgress';
export const isFinished = (status: TransferStatus): boolean =>
  status === 'Completed' || status === 'Cancelled' || isFailed(status);
