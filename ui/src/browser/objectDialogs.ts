/**
 * The storage browser's requests for the object dialogs (preview and editor, properties,
 * permissions, history, links, folder sync, cross-profile copy, URL import). The dialogs read the
 * request from this store; a request belongs to the view that made it and is dropped when the view
 * changes.
 */
import { create } from 'zustand';
import { createSlot } from '../common/slot';
import type { BrowserClipboardItem, FolderView } from './actions';
import type { Row, Sort } from './rows';
import type { MorePage } from './useObjectListing';

export type ObjectDialogKind =
  | 'preview'
  | 'edit'
  | 'properties'
  | 'permissions'
  | 'history'
  | 'publicUrls'
  | 'presignedUrl'
  | 'crossProfileCopy'
  | 'folderSync'
  | 'urlImport';

export interface ObjectDialogRequest {
  kind: ObjectDialogKind;
  view: FolderView;
  /** The object or folder the dialog is about; for history of a folder, the prefix. */
  key?: string;
  /** Several objects (public URLs of a selection). */
  keys?: string[];
  isFolder?: boolean;
  /** The listed size, for previews. */
  size?: number;
  /** Clipboard entries of another profile, for the cross-profile copy. */
  items?: BrowserClipboardItem[];
}

interface ObjectDialogState {
  request: ObjectDialogRequest | null;
  open(request: ObjectDialogRequest): void;
  close(): void;
}

export const useObjectDialogStore = create<ObjectDialogState>()((set) => ({
  request: null,
  open: (request) => set({ request }),
  close: () => set({ request: null }),
}));

/** What "Next" in a preview needs to look past the last loaded file. */
export interface FolderPaging {
  sort: Sort;
  filter: string;
  /** The rows are a deep search's, which has no further pages. */
  deepSearch: boolean;
  hasMore: boolean;
  /** The table's order. */
  order(rows: Row[]): Row[];
  loadMore(): Promise<MorePage>;
}

export interface ObjectDialogsProps {
  /** The rows on view, in their shown order, for moving between previews. */
  rows: Row[];
  paging: FolderPaging;
  selected: ReadonlySet<string>;
  onToggle(key: string): void;
  onSaved(): void;
}

/** Where the page draws the dialogs; they belong to other features, so the app frame fills it. */
export const objectDialogsSlot = createSlot<ObjectDialogsProps>('ObjectDialogs');
