/** Refreshes of the folder on view that nobody asked for: on return to the window, and after uploads into the bucket. */
import { useEffect } from 'react';
import type { TransferJob } from '../ipc/records';
import { useSettingsStore } from '../common/stores/settings';
import { isFailed } from '../common/transferStatus';
import { useTransferStore } from '../common/stores/transfers';

const FOCUS_REFRESH_MS = 30_000;
export const UPLOAD_REFRESH_DELAY_MS = 2_000;

export function useAutoRefresh(bucket: string, refresh: () => void): void {
  useEffect(() => {
    let last = 0;
    const onVisible = () => {
      if (document.visibilityState !== 'visible' || !useSettingsStore.getState().autoRefreshOnFocus) return;
      if (Date.now() - last < FOCUS_REFRESH_MS) return;
      last = Date.now();
      refresh();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => document.removeEventListener('visibilitychange', onVisible);
  }, [refresh]);

  // A completion restarts the delay, so that uploads finishing together refresh once.
  useEffect(() => {
    const statuses = new Map<string, string>();
    let timer: ReturnType<typeof setTimeout> | null = null;
    const watch = (jobs: TransferJob[], initial: boolean) => {
      let completed = false;
      for (const job of jobs) {
        if (job.transfer_type !== 'Upload' || job.bucket !== bucket) continue;
        const status = typeof job.status === 'string' && !isFailed(job.status) ? job.status : 'Failed';
        if (!initial && status === 'Completed' && statuses.get(job.id) !== 'Completed') completed = true;
        statuses.set(job.id, status);
      }
      if (!completed) return;
      if (timer) clearTimeout(timer);
      timer = setTimeout(refresh, UPLOAD_REFRESH_DELAY_MS);
    };
    watch(useTransferStore.getState().jobs, true);
    const unsubscribe = useTransferStore.subscribe((state) => watch(state.jobs, false));
    return () => {
      unsubscribe();
      if (timer) clearTimeout(timer);
    };
  }, [bucket, refresh]);
}
