import type { TransferJob } from '../../ipc/records';

/** What tells one queued transfer from another. */
type JobIdentity = Pick<TransferJob, 'id' | 'profile_id' | 'transfer_type' | 'bucket' | 'bucket_region' | 'key' | 'total_bytes' | 'created_at'>;

/** A transfer just queued, as the back end first reports it: pending, nothing moved yet, in no group. */
export function pendingJob(fields: JobIdentity & Partial<TransferJob>): TransferJob {
  return {
    status: 'Pending',
    processed_bytes: 0,
    bytes_per_second: 0,
    phase: null,
    finished_at: null,
    parent_group_id: null,
    group_name: null,
    is_group_root: false,
    url_import: null,
    ambrel: null,
    ...fields,
  };
}
