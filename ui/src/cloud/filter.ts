import { create } from 'zustand';

interface FilterState {
  text: string;
  setText(text: string): void;
}

/** The top bar's filter text on the cloud pages; cleared on every route change. */
export const useAmbrelFilter = create<FilterState>()((set) => ({
  text: '',
  setText: (text) => set({ text }),
}));

/** Whether a name holds the filter text, trimmed and in any case. */
export function matchesFilter(filter: string, ...names: string[]): boolean {
  const needle = filter.trim().toLowerCase();
  return needle === '' || names.some((name) => name.toLowerCase().includes(needle));
}
