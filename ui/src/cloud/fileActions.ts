/** Moving cloud files to and from this computer, and opening them in another program. */
import { fileApi, type Access, type DownloadItem } from '../common/cloudAccount/cloudApi';
import { useAmbrelStore } from '../common/cloudAccount/store';
import { toast } from '../common/toasts';
import { hostFunctions, DESKTOP_ONLY_MESSAGE, errorText } from '../ipc/host';
import { counted, t } from '../i18n/translate';
import { ambrelMessage, baseName, can } from './rules';

export interface Place {
  project: string;
  bucket: string;
  prefix: string;
}

type Navigate = (route: string) => void;

async function pick(options: { title: string; directory?: boolean; multiple?: boolean }): Promise<string[]> {
  const open = hostFunctions()?.open;
  if (!open) throw new Error(t(DESKTOP_ONLY_MESSAGE));
  const picked = await open(options);
  if (picked === null) return [];
  return Array.isArray(picked) ? picked : [picked];
}

export function pickUploads(folders: boolean): Promise<string[]> {
  return pick({
    title: folders ? t('Choose folders to upload') : t('Choose files to upload'),
    directory: folders,
    multiple: true,
  });
}

/** Whether the user may read the file: the folder's access when it says so, else the file's own. */
export async function readAccess(place: Place, access: Access | null, key: string, purpose: 'open' | 'download'): Promise<boolean> {
  let allowed = can(access, 'read');
  if (!allowed) {
    try {
      allowed = can(await useAmbrelStore.getState().bucketAccess(place.project, place.bucket, key), 'read');
    } catch (failure) {
      toast.error(ambrelMessage(failure));
      return false;
    }
  }
  if (!allowed)
    toast.error(
      purpose === 'open' ? t('You do not have permission to open this file.') : t('You do not have permission to download this file.'),
    );
  return allowed;
}

export async function uploadPaths(place: Place, target: string, paths: string[], navigate: Navigate): Promise<void> {
  if (paths.length === 0) return;
  try {
    const count = await fileApi.queueUpload(place.project, place.bucket, target, paths);
    const below = target.slice(place.prefix.length);
    const where = below ? baseName(below) : place.bucket;
    toast.success(t(counted(count, 'Uploading 1 file to {place}', 'Uploading {count} files to {place}'), { count, place: where }), undefined, {
      label: t('Transfers'),
      onClick: () => navigate('/uploads'),
    });
  } catch (failure) {
    toast.error(t('Could not upload'), errorText(failure));
  }
}

/** Asks where to save, then queues the downloads; answers whether they were queued. */
export async function downloadItems(place: Place, items: DownloadItem[], navigate: Navigate): Promise<boolean> {
  try {
    const save = hostFunctions()?.open;
    if (!save) throw new Error(t(DESKTOP_ONLY_MESSAGE));
    const folder = await save({ title: t('Choose where to save'), directory: true, multiple: false });
    const localDir = Array.isArray(folder) ? folder[0] : folder;
    if (!localDir) return false;
    const count = await fileApi.queueDownload(place.project, place.bucket, items, place.prefix, localDir);
    toast.success(t(counted(count, 'Downloading 1 file', 'Downloading {count} files'), { count }), undefined, {
      label: t('Transfers'),
      onClick: () => navigate('/downloads'),
    });
    return true;
  } catch (failure) {
    toast.error(t('Could not download'), errorText(failure));
    return false;
  }
}

export async function openWithApp(place: Place, key: string): Promise<void> {
  toast.info(t('Opening {name}…', { name: baseName(key) }), t('This is a copy to read. If you change it, upload it again.'));
  try {
    await fileApi.openWithApp(place.project, place.bucket, key);
  } catch (failure) {
    toast.error(t('Could not open the file'), errorText(failure));
  }
}
