import { create } from 'zustand';

/** One wrapped command call, newest first in the monitor. */
export interface CallRecord {
  id: string;
  timestamp: number;
  type: 'success' | 'error';
  message: string;
  details?: string;
}

export interface MonitorMetrics {
  totalRequests: number;
  failedRequests: number;
  lastRequestTime: number | null;
}

interface MonitorState {
  logs: CallRecord[];
  metrics: MonitorMetrics;
  addLog(type: CallRecord['type'], message: string, details?: string): void;
  incrementRequests(): void;
  incrementFailures(): void;
  clearLogs(): void;
}

export const MONITOR_LOG_LIMIT = 100;

const emptyMetrics: MonitorMetrics = { totalRequests: 0, failedRequests: 0, lastRequestTime: null };

/** A short random base-36 text. */
export function shortId(): string {
  return Math.random().toString(36).slice(2, 10);
}

/** The call monitor: in memory only, empty at every start of the page. */
export const useMonitorStore = create<MonitorState>()((set) => ({
  logs: [],
  metrics: emptyMetrics,
  addLog: (type, message, details) =>
    set((state) => {
      const record: CallRecord = { id: shortId(), timestamp: Date.now(), type, message };
      if (details !== undefined) record.details = details;
      return { logs: [record, ...state.logs].slice(0, MONITOR_LOG_LIMIT) };
    }),
  incrementRequests: () =>
    set((state) => ({
      metrics: { ...state.metrics, totalRequests: state.metrics.totalRequests + 1, lastRequestTime: Date.now() },
    })),
  incrementFailures: () =>
    set((state) => ({ metrics: { ...state.metrics, failedRequests: state.metrics.failedRequests + 1 } })),
  clearLogs: () => set({ logs: [], metrics: emptyMetrics }),
}));
