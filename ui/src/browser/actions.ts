/** What the storage browser's buttons, menus and keys do to storage. Each reports through toasts. */
import { counted, msg, t } from '../i18n/translate';
import { objectApi, operationsApi, transferApi } from '../ipc/api';
import { errorText, hostFunctions } from '../ipc/host';
import { toast, type ToastAction } from '../common/toasts';
import { useClipboardStore, type ClipboardItem } from '../common/stores/clipboard';
import { useProfileStore } from '../common/stores/profiles';
import { pendingJob } from '../common/stores/pendingJob';
import { useTransferStore } from '../common/stores/transfers';
import { lastSegment, type Versions } from '../common/uploadClash';
import {
  collectFolderKeys,
  describeFailures,
  FolderListingError,
  PROFILE_CHANGED_NOTHING_DELETED,
  runInGroups,
  type BulkFailure,
} from './bulk';
import { joinLocalPath, pasteDestination } from './paths';
import { nameOf, type Row } from './rows';

export const SELECTION_GONE_MESSAGE = msg('The selection is no longer available. Select the items again.');
export const CLIPBOARD_OTHER_PROFILE_MESSAGE = msg('The clipboard belongs to another profile. Copy the items again.');
const DOWNLOAD_GROUP_PAUSE_MS = 100;

/** The folder on view: where new things go and which listing they change. */
export interface FolderView {
  profileId: string | null;
  bucket: string;
  region: string;
  prefix: string;
}

export interface BrowserClipboardItem extends ClipboardItem {
  bucket: string;
  region: string;
  key: string;
  isFolder: boolean;
}

export function viewAction(route: string, navigate: (route: string) => void): ToastAction {
  return { label: t('View'), onClick: () => navigate(route) };
}

function failureText(failures: BulkFailure<{ key: string }>[]): string {
  return describeFailures(failures, (item) => item.key, errorText);
}

async function pickPaths(options: { title: string; directory?: boolean; multiple?: boolean }): Promise<string[]> {
  const open = hostFunctions()?.open;
  if (!open) throw new Error(t('This feature requires the desktop application.'));
  const picked = await open(options);
  if (picked === null) return [];
  return Array.isArray(picked) ? picked : [picked];
}

// ---- Clipboard ---------------------------------------------------------------------------------

export function copyToAppClipboard(view: FolderView, keys: string[], mode: 'copy' | 'move'): boolean {
  if (!keys.length || !view.profileId) return false;
  const items: BrowserClipboardItem[] = keys.map((key) => ({
    profileId: view.profileId as string,
    bucket: view.bucket,
    region: view.region,
    key,
    isFolder: key.endsWith('/'),
  }));
  const store = useClipboardStore.getState();
  if (mode === 'copy') {
    store.copy(items);
    toast.success(t(counted(items.length, 'Copied {count} item', 'Copied {count} items'), { count: items.length }));
  } else {
    store.cut(items);
    toast.success(t(counted(items.length, 'Cut {count} item to clipboard', 'Cut {count} items to clipboard'), { count: items.length }));
  }
  return true;
}

export type PasteOutcome = { kind: 'none' } | { kind: 'crossProfile'; items: BrowserClipboardItem[] } | { kind: 'done' };

/** Pastes the in-app clipboard into the folder; a copy from one other profile asks for the cross-profile dialog. */
export async function pasteClipboard(view: FolderView, now: () => number = Date.now): Promise<PasteOutcome> {
  const clipboard = useClipboardStore.getState();
  const items = clipboard.items as BrowserClipboardItem[];
  if (!items.length) return { kind: 'none' };
  const active = useProfileStore.getState().activeProfileId;
  if (!active || items.some((item) => item.profileId !== active)) {
    const profiles = new Set(items.map((item) => item.profileId));
    if (clipboard.mode === 'copy' && profiles.size === 1 && !profiles.has(active ?? '')) return { kind: 'crossProfile', items };
    clipboard.clear();
    toast.error(t(CLIPBOARD_OTHER_PROFILE_MESSAGE));
    return { kind: 'none' };
  }
  const mode = clipboard.mode;
  const result = await runInGroups(items, (item) => {
    const args = {
      sourceBucket: item.bucket,
      sourceRegion: item.region,
      sourceKey: item.key,
      destinationBucket: view.bucket,
      destinationRegion: view.region,
      destinationKey: pasteDestination(item, view, now()),
    };
    return mode === 'copy' ? operationsApi.copyObject(args, item.profileId) : operationsApi.moveObject(args, item.profileId);
  });
  if (result.failures.length) {
    toast.error(t('Paste failed: {error}', { error: failureText(result.failures) }));
    return { kind: 'done' };
  }
  toast.success(t(counted(result.done, 'Pasted {count} item', 'Pasted {count} items'), { count: result.done }));
  if (mode === 'move') useClipboardStore.getState().clear();
  return { kind: 'done' };
}

// ---- Delete ------------------------------------------------------------------------------------

/** Deletes the keys, whole folders included; nothing at all is deleted when a folder cannot be listed completely. */
export async function deleteKeys(view: FolderView, keys: string[]): Promise<number> {
  const startedFor = useProfileStore.getState().activeProfileId;
  const checkProfile = () => {
    if (useProfileStore.getState().activeProfileId !== startedFor) throw new Error(PROFILE_CHANGED_NOTHING_DELETED);
  };
  const folders = keys.filter((key) => key.endsWith('/'));
  let collected: string[];
  try {
    collected = await collectFolderKeys(
      folders,
      (folder, token) =>
        objectApi.listObjects({
          bucketName: view.bucket,
          bucketRegion: view.region,
          prefix: folder,
          delimiter: '',
          continuationToken: token,
          bypassCache: true,
          sortField: null,
          sortDirection: null,
          expectedProfileId: startedFor,
        }),
      checkProfile,
    );
  } catch (error) {
    if (!(error instanceof FolderListingError)) throw error;
    console.error(`Failed to list folder contents: ${error.folder}`);
    throw new Error(
      t('Could not list all objects in {folder}. Nothing was deleted. {error}', {
        folder: error.folder,
        error: t(errorText(error.cause)),
      }),
      { cause: error },
    );
  }
  const all = [...new Set([...collected, ...keys.filter((key) => !key.endsWith('/'))])];
  if (!all.length) return 0;
  checkProfile();
  await operationsApi.deleteObjects(view.bucket, view.region, all, startedFor);
  return all.length;
}

// ---- Uploads -----------------------------------------------------------------------------------

export const pickUploadFiles = () => pickPaths({ title: t('Select files to upload'), multiple: true });
export const pickUploadFolders = () => pickPaths({ title: t('Select folders to upload'), directory: true, multiple: true });

/** The key a picked file gets in the current folder. */
export const uploadKey = (view: FolderView, path: string) => `${view.prefix}${lastSegment(path) || 'uploaded-file'}`;

/**
 * What an upload of the picked path would meet now, by key: the object of its name (a file), every
 * object below its name (a folder), or with a drop, which may be either, both. Fails when a look-up does.
 */
export async function takenAt(view: FolderView, path: string, kind: 'files' | 'folders' | 'dropped'): Promise<Versions> {
  const key = uploadKey(view, path);
  const lookUp = (folder: boolean) => transferApi.readTakenVersions(view.bucket, view.region, key, folder);
  if (kind !== 'dropped') return lookUp(kind === 'folders');
  return { ...(await lookUp(false)), ...(await lookUp(true)) };
}

/** Queues the files into the current folder; a file whose key has a version in `replacing` may replace only that version. */
export async function uploadFiles(view: FolderView, paths: string[], replacing: Versions, navigate: (route: string) => void): Promise<void> {
  if (!paths.length) return;
  let queued = 0;
  try {
    for (const path of paths) {
      const key = uploadKey(view, path);
      const id = await transferApi.queueUpload(view.bucket, view.region, key, path, 0, replacing[key] ?? null);
      useTransferStore.getState().addJob(
        pendingJob({
          id,
          profile_id: view.profileId ?? '',
          transfer_type: 'Upload',
          bucket: view.bucket,
          bucket_region: view.region,
          key,
          local_path: path,
          total_bytes: 0,
          created_at: Date.now(),
        }),
      );
      queued += 1;
    }
  } catch (error) {
    toast.error(t('Upload failed: {error}', { error: errorText(error) }));
    return;
  }
  toast.success(
    t(counted(queued, 'Queued {count} file for upload', 'Queued {count} files for upload'), { count: queued }),
    undefined,
    viewAction('/uploads', navigate),
  );
}

const FOLDER_UPLOAD_TEXTS = {
  oneFileOneFolder: msg('Queued {count} file from {folders} folder'),
  filesOneFolder: msg('Queued {count} files from {folders} folder'),
  oneFileFolders: msg('Queued {count} file from {folders} folders'),
  filesFolders: msg('Queued {count} files from {folders} folders'),
};

/** Queues the folders into the current folder; a file whose key has a version in `replacing` may replace only that version. */
export async function uploadFolders(view: FolderView, paths: string[], replacing: Versions, navigate: (route: string) => void): Promise<void> {
  if (!paths.length) return;
  let files = 0;
  try {
    for (const path of paths) {
      const below = `${uploadKey(view, path)}/`;
      const own = Object.fromEntries(Object.entries(replacing).filter(([key]) => key.startsWith(below)));
      files += await transferApi.queueFolderUpload(view.bucket, view.region, view.prefix, path, own);
    }
  } catch (error) {
    toast.error(t('Folder upload failed: {error}', { error: errorText(error) }));
    return;
  }
  const folders = paths.length;
  const text =
    folders === 1
      ? files === 1
        ? FOLDER_UPLOAD_TEXTS.oneFileOneFolder
        : FOLDER_UPLOAD_TEXTS.filesOneFolder
      : files === 1
        ? FOLDER_UPLOAD_TEXTS.oneFileFolders
        : FOLDER_UPLOAD_TEXTS.filesFolders;
  toast.success(t(text, { count: files, folders }), undefined, viewAction('/uploads', navigate));
}

/** Queues dropped files and folders in one call; a file whose key has a version in `replacing` may replace only that version. */
export async function uploadDropped(
  view: FolderView,
  targetPrefix: string,
  paths: string[],
  navigate: (route: string) => void,
  replacing: Versions = {},
): Promise<void> {
  if (!view.profileId || !paths.length) return;
  try {
    const count = await transferApi.queueDroppedUpload(view.profileId, view.bucket, targetPrefix, paths, replacing);
    toast.success(
      t(counted(count, 'Queued {count} file for upload to {where}', 'Queued {count} files for upload to {where}'), {
        count,
        where: `s3://${view.bucket}/${targetPrefix}`,
      }),
      undefined,
      viewAction('/uploads', navigate),
    );
  } catch (error) {
    toast.error(t('Upload failed: {error}', { error: errorText(error) }));
  }
}

// ---- Downloads ---------------------------------------------------------------------------------

/** Queues the selected rows five at a time into one chosen folder; answers whether anything was queued. */
export async function downloadSelection(
  view: FolderView,
  keys: string[],
  rows: Row[],
  folders: string[],
  navigate: (route: string) => void,
): Promise<boolean> {
  const shown = new Map(rows.map((row) => [row.key, row]));
  const listedFolders = new Set(folders);
  const chosen = keys.map((key) => (key.endsWith('/') ? (listedFolders.has(key) ? { key, size: 0 } : null) : shown.get(key) ?? null));
  if (chosen.some((row) => row === null)) {
    toast.error(t(SELECTION_GONE_MESSAGE));
    return false;
  }
  const [folder] = await pickPaths({ title: t('Select Download Directory'), directory: true });
  if (!folder) return false;
  const items = chosen as Array<{ key: string; size: number }>;
  const result = await runInGroups(
    items,
    (item) =>
      item.key.endsWith('/')
        ? transferApi.queueFolderDownload(view.bucket, view.region, item.key, joinLocalPath(folder, nameOf(item.key) || 'folder'))
        : transferApi.queueDownload(view.bucket, view.region, item.key, joinLocalPath(folder, nameOf(item.key) || 'file'), item.size, false),
    { pauseMs: DOWNLOAD_GROUP_PAUSE_MS },
  );
  if (result.failures.length) {
    toast.error(failureText(result.failures));
    return false;
  }
  toast.success(
    t(counted(result.done, 'Queued {count} item for download.', 'Queued {count} items for download.'), { count: result.done }),
    undefined,
    viewAction('/downloads', navigate),
  );
  return true;
}

export async function downloadFile(view: FolderView, row: Row, navigate: (route: string) => void): Promise<void> {
  const save = hostFunctions()?.save;
  try {
    if (!save) throw new Error(t('This feature requires the desktop application.'));
    const path = await save({ title: t('Save file as'), defaultPath: nameOf(row.key) || 'download' });
    if (!path) return;
    await transferApi.queueDownload(view.bucket, view.region, row.key, path, row.size || 0, true);
    toast.success(t('Download queued'), undefined, viewAction('/downloads', navigate));
  } catch (error) {
    toast.error(t('Download failed: {error}', { error: errorText(error) }));
  }
}

export async function downloadFolder(view: FolderView, row: Row, navigate: (route: string) => void): Promise<void> {
  try {
    const [folder] = await pickPaths({ title: t('Select folder to save files'), directory: true });
    if (!folder) return;
    const count = await transferApi.queueFolderDownload(
      view.bucket,
      view.region,
      row.key,
      joinLocalPath(folder, nameOf(row.key) || 'folder'),
    );
    toast.success(
      t(counted(count, 'Queued {count} file for download', 'Queued {count} files for download'), { count }),
      undefined,
      viewAction('/downloads', navigate),
    );
  } catch (error) {
    toast.error(t('Failed to download folder'), errorText(error));
  }
}
