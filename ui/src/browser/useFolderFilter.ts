/** The folder's search box: a filter of the rows on view, or with "Deep Search" a search below the folder. */
import { useMemo, useState } from 'react';
import type { FolderView } from './actions';
import { filterRows, type Row } from './rows';
import { useDeepSearch } from './useDeepSearch';

export interface FolderFilter {
  filter: string;
  deep: boolean;
  /** The rows to show before sorting: the deep search's, else the listed rows that match. */
  rows: Row[];
  /** A deep search is running; its rows are not known yet. */
  searching: boolean;
  /** The rows are the deep search's, not the folder's pages. */
  searched: boolean;
  setFilter(text: string): void;
  setDeep(on: boolean): void;
  search(): void;
}

export function useFolderFilter(view: FolderView, listedRows: Row[]): FolderFilter {
  const [filter, setFilterText] = useState('');
  const [deep, setDeepOn] = useState(false);
  const { searchRows, searching, runSearch, abandonSearch } = useDeepSearch(view);
  const rows = useMemo(() => searchRows ?? filterRows(listedRows, filter), [searchRows, listedRows, filter]);
  return {
    filter,
    deep,
    rows,
    searching,
    searched: searchRows !== null,
    setFilter: (text) => {
      setFilterText(text);
      abandonSearch();
    },
    setDeep: (on) => {
      setDeepOn(on);
      abandonSearch();
      if (on && filter.trim()) void runSearch(filter);
    },
    search: () => void runSearch(filter),
  };
}
