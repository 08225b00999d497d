/** Stepping between the previewable files of a folder, as the storage browser computes it. */
export interface PreviewNavigation {
  /** Position of the shown file in the sequence; -1 when it is not in it. */
  index: number;
  total: number;
  /** A "Next" that loads further listing pages is running. */
  busy: boolean;
  error: string | null;
  /** Present only when there is a previous file. */
  previous?: (() => void) | undefined;
  /** Present only when there is a next file or further pages may hold one. */
  next?: (() => void) | undefined;
}
