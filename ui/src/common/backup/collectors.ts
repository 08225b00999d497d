/** The paired collector servers, shared by every backup screen. */
import { create } from 'zustand';
import { collectorApi } from '../../ipc/api';
import type { CollectorLink } from '../../ipc/backupRecords';

interface CollectorState {
  collectors: CollectorLink[];
  /** Reads the list again; on failure answers an empty list and keeps the stored one. */
  load(): Promise<CollectorLink[]>;
}

export const useCollectorStore = create<CollectorState>()((set) => ({
  collectors: [],
  load: async () => {
    try {
      const collectors = await collectorApi.list();
      set({ collectors });
      return collectors;
    } catch {
      return [];
    }
  },
}));
