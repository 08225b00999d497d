/**
 * All transfers, mirrored from the back end's transfer manager: filled by `list_transfers`, kept
 * current by the "transfer-added" and "transfer-update" events.
 */
import { create } from 'zustand';
import { KEY_PREFIX, readPlainObject, writePlainObject } from '../../base/browserStorage';
import { transferApi } from '../../ipc/api';
import type { TransferJob, TransferUpdate } from '../../ipc/records';

interface TransferState {
  jobs: TransferJob[];
  jobsMap: Record<string, TransferJob>;
  isPanelOpen: boolean;
  isPanelHidden: boolean;
  addJob(job: TransferJob): void;
  upsertJob(job: TransferJob): void;
  updateJob(update: TransferUpdate): void;
  /** Several updates in one change of the store. */
  applyUpdates(updates: TransferUpdate[]): void;
  setJobs(jobs: TransferJob[]): void;
  togglePanel(): void;
  hidePanel(): void;
  showPanel(): void;
  refreshJobs(): Promise<void>;
  cancelJob(id: string): Promise<void>;
  /** `replaceEtag` lets a retried upload replace that version of an object of the same name. */
  retryJob(id: string, replaceEtag?: string | null): Promise<void>;
  removeJob(id: string): Promise<void>;
  clearCompleted(): Promise<void>;
}

export const UNKNOWN_JOB_REFRESH_DELAY_MS = 500;

const newestFirst = (a: TransferJob, b: TransferJob) => (b.created_at || 0) - (a.created_at || 0);

function byId(jobs: TransferJob[]): Record<string, TransferJob> {
  const map: Record<string, TransferJob> = {};
  for (const job of jobs) map[job.id] = job;
  return map;
}

function applied(job: TransferJob, update: TransferUpdate): TransferJob | null {
  const phase = update.phase ?? job.phase;
  const speed = update.status === 'InProgress' ? (update.bytes_per_second ?? 0) : 0;
  if (
    job.processed_bytes === update.processed_bytes &&
    job.phase === phase &&
    job.total_bytes === update.total_bytes &&
    job.bytes_per_second === speed &&
    JSON.stringify(job.status) === JSON.stringify(update.status) &&
    job.finished_at === update.finished_at
  ) {
    return null;
  }
  return {
    ...job,
    phase,
    processed_bytes: update.processed_bytes,
    total_bytes: update.total_bytes,
    status: update.status,
    finished_at: update.finished_at,
    bytes_per_second: speed,
  };
}

/** The user's "Hide transfers" outlasts a restart; a new job shows the panel again. */
const PANEL_KEY = `${KEY_PREFIX}transfer-panel`;

function panelShown(shown: boolean): { isPanelHidden: boolean } {
  writePlainObject(PANEL_KEY, { hidden: !shown });
  return { isPanelHidden: !shown };
}

let refreshNumber = 0;
let unknownJobRefresh: ReturnType<typeof setTimeout> | null = null;

export const useTransferStore = create<TransferState>()((set, get) => ({
  jobs: [],
  jobsMap: {},
  isPanelOpen: false,
  isPanelHidden: readPlainObject(PANEL_KEY).hidden === true,
  addJob: (job) => {
    if (get().jobsMap[job.id]) return;
    set((s) => ({
      jobs: [job, ...s.jobs],
      jobsMap: { ...s.jobsMap, [job.id]: job },
      isPanelOpen: true,
      ...panelShown(true),
    }));
  },
  upsertJob: (job) =>
    set((s) => {
      const jobsMap = { ...s.jobsMap, [job.id]: job };
      return { jobsMap, jobs: Object.values(jobsMap).sort(newestFirst), isPanelOpen: true, ...panelShown(true) };
    }),
  updateJob: (update) => get().applyUpdates([update]),
  applyUpdates: (updates) => {
    const { jobsMap, jobs } = get();
    let changed: Record<string, TransferJob> | null = null;
    let unknown = false;
    for (const update of updates) {
      const current = changed?.[update.job_id] ?? jobsMap[update.job_id];
      if (!current) {
        unknown = true;
        continue;
      }
      const next = applied(current, update);
      if (next) (changed ??= {})[update.job_id] = next;
    }
    if (unknown && !unknownJobRefresh) {
      // The event came before the list; one refresh repairs it.
      unknownJobRefresh = setTimeout(() => {
        void get()
          .refreshJobs()
          .finally(() => {
            unknownJobRefresh = null;
          });
      }, UNKNOWN_JOB_REFRESH_DELAY_MS);
    }
    if (!changed) return;
    const replaced = changed;
    set({
      jobsMap: { ...jobsMap, ...replaced },
      jobs: jobs.map((job) => replaced[job.id] ?? job),
    });
  },
  setJobs: (list) => {
    const sorted = [...list].sort(newestFirst);
    set({ jobs: sorted, jobsMap: byId(sorted) });
  },
  togglePanel: () => set((s) => ({ isPanelOpen: !s.isPanelOpen })),
  hidePanel: () => set(panelShown(false)),
  showPanel: () => set({ ...panelShown(true), isPanelOpen: true }),
  refreshJobs: async () => {
    const number = ++refreshNumber;
    const before = get().jobsMap;
    let answer: TransferJob[];
    try {
      answer = await transferApi.listTransfers();
    } catch (error) {
      console.error('Failed to refresh jobs:', error);
      return;
    }
    if (number !== refreshNumber) return;
    const now = get().jobsMap;
    const merged: Record<string, TransferJob> = {};
    for (const job of answer) {
      const wasKnown = job.id in before;
      const local = now[job.id];
      if (wasKnown && !local) continue; // removed in the page meanwhile
      merged[job.id] = local && local !== before[job.id] ? local : job; // changed meanwhile: the page's entry is newer
    }
    // A job added by an event while the list was read may be missing from the older answer.
    for (const [id, job] of Object.entries(now)) if (!(id in before) && !(id in merged)) merged[id] = job;
    set({ jobsMap: merged, jobs: Object.values(merged).sort(newestFirst) });
  },
  cancelJob: async (id) => {
    await transferApi.cancelTransfer(id);
    await get().refreshJobs();
  },
  retryJob: async (id, replaceEtag = null) => {
    await transferApi.retryTransfer(id, replaceEtag);
    await get().refreshJobs();
  },
  removeJob: async (id) => {
    await transferApi.removeTransfer(id);
    set((s) => {
      const jobsMap = { ...s.jobsMap };
      delete jobsMap[id];
      return { jobsMap, jobs: s.jobs.filter((job) => job.id !== id) };
    });
  },
  clearCompleted: async () => {
    await transferApi.clearCompletedTransfers();
    await get().refreshJobs();
  },
}));
