/**
 * The dialogs the storage browser's requests open, drawn for the view that opened them: the object
 * dialogs, the URL import editor, folder sync and the cross-profile copy.
 */
import type { Row } from '../browser/rows';
import { useObjectDialogStore, type ObjectDialogsProps } from '../browser/objectDialogs';
import { canObjectBePreviewed } from '../common/objectKinds';
import {
  ObjectPreviewDialog,
  PermissionsDialog,
  PresignedUrlDialog,
  PropertiesDialog,
  PublicUrlsDialog,
  VersionHistoryDialog,
} from '../objects';
import { CrossProfileCopyDialog } from '../sync/CrossProfileCopyDialog';
import { FolderSyncDialog } from '../sync/FolderSyncDialog';
import { UrlImportEditor } from '../urlImport/UrlImportEditor';

export default function BrowserDialogs({ rows, selected, onToggle, onSaved }: ObjectDialogsProps) {
  const request = useObjectDialogStore((s) => s.request);
  const open = useObjectDialogStore((s) => s.open);
  const close = useObjectDialogStore((s) => s.close);
  if (!request) return null;
  const { view, kind } = request;
  const key = request.key ?? '';
  const profileId = view.profileId ?? '';
  const common = { open: true, onClose: close, bucket: view.bucket, region: view.region };

  switch (kind) {
    case 'preview':
    case 'edit': {
      const files = rows.filter((row) => !row.isFolder && canObjectBePreviewed(row.name));
      const index = files.findIndex((row) => row.key === key);
      const show = (row: Row | undefined) => row && open({ kind: 'preview', view, key: row.key, isFolder: false, size: row.size });
      const previous = index > 0 ? files[index - 1] : undefined;
      const next = index >= 0 ? files[index + 1] : undefined;
      return (
        <ObjectPreviewDialog
          key={key}
          {...common}
          objectKey={key}
          size={request.size ?? null}
          startInEdit={kind === 'edit'}
          selected={selected.has(key)}
          onToggleSelected={() => onToggle(key)}
          onSaved={onSaved}
          navigation={{
            index,
            total: files.length,
            busy: false,
            error: null,
            ...(previous ? { previous: () => show(previous) } : {}),
            ...(next ? { next: () => show(next) } : {}),
          }}
        />
      );
    }
    case 'properties':
      return <PropertiesDialog {...common} objectKey={key} />;
    case 'permissions':
      return <PermissionsDialog {...common} objectKey={key} isFolder={request.isFolder ?? false} />;
    case 'history':
      return <VersionHistoryDialog {...common} profileId={profileId} initialKey={key} />;
    case 'presignedUrl':
      return <PresignedUrlDialog {...common} objectKey={key} />;
    case 'publicUrls':
      return <PublicUrlsDialog {...common} keys={request.keys ?? [key]} profileId={profileId} />;
    case 'urlImport':
      return <UrlImportEditor {...common} prefix={view.prefix} profileId={profileId} />;
    case 'folderSync':
      return <FolderSyncDialog {...common} prefix={view.prefix} profileId={profileId} />;
    case 'crossProfileCopy':
      return (
        <CrossProfileCopyDialog
          {...common}
          items={(request.items ?? []).map((item) => ({
            profileId: item.profileId,
            bucket: item.bucket,
            region: item.region,
            key: item.key,
            isFolder: item.isFolder,
          }))}
          prefix={view.prefix}
          destinationProfileId={profileId}
        />
      );
  }
}
