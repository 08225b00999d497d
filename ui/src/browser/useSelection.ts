/** The rows ticked in the folder on view, by key. */
import { useCallback, useMemo, useState } from 'react';
import type { Row } from './rows';

export interface Selection {
  selected: ReadonlySet<string>;
  /** The same keys as a list. */
  keys: string[];
  set(keys: Iterable<string>): void;
  toggle(key: string): void;
  /** Ticks every row shown, or none when all of them already are. */
  toggleAll(rows: Row[]): void;
  clear(): void;
}

export function useSelection(): Selection {
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const set = useCallback((keys: Iterable<string>) => setSelected(new Set(keys)), []);
  const clear = useCallback(() => setSelected(new Set()), []);
  const toggle = useCallback(
    (key: string) =>
      setSelected((current) => {
        const next = new Set(current);
        if (next.has(key)) next.delete(key);
        else next.add(key);
        return next;
      }),
    [],
  );
  return useMemo(
    () => ({
      selected,
      keys: [...selected],
      set,
      toggle,
      toggleAll: (rows: Row[]) => setSelected(rows.length > 0 && rows.every((row) => selected.has(row.key)) ? new Set() : new Set(rows.map((row) => row.key))),
      clear,
    }),
    [selected, set, toggle, clear],
  );
}
