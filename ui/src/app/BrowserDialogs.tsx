/**
 * The dialogs the storage browser's requests open, drawn for the view that opened them: the object
 * dialogs, the URL import editor, folder sync and the cross-profile copy.
 */
import { useEffect, useRef, useState } from 'react';
import type { Row } from '../browser/rows';
import { useObjectDialogStore, type ObjectDialogRequest, type ObjectDialogsProps } from '../browser/objectDialogs';
import { previewFiles, walkToNext } from '../browser/previewWalk';
import { useT } from '../i18n/translate';
import type { PreviewNavigation } from '../objects';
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

type Look = { identity: string; busy: boolean; error: string | null };

/**
 * Steps between the previewable files on view. "Next" on the last loaded one looks through further
 * pages; what it finds or says belongs to the view, order, filter and file it started from.
 */
function usePreviewNavigation({ rows, paging }: ObjectDialogsProps, request: ObjectDialogRequest | null): PreviewNavigation | undefined {
  const t = useT();
  const open = useObjectDialogStore((s) => s.open);
  const [look, setLook] = useState<Look | null>(null);
  const previewing = request?.kind === 'preview' || request?.kind === 'edit';
  const key = request?.key ?? '';
  const view = request?.view;
  const { sort, filter, deepSearch } = paging;
  const identity = JSON.stringify([view, sort.field, sort.direction, filter, deepSearch, key, previewing]);
  const identityNow = useRef(identity);
  identityNow.current = identity;
  const shown = useRef(true);
  const looking = useRef(false);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  if (!previewing || !view) return undefined;
  const files = previewFiles(rows);
  const index = files.findIndex((row) => row.key === key);
  const show = (row: Row) => open({ kind: 'preview', view, key: row.key, isFolder: false, size: row.size });
  const previous = index > 0 ? files[index - 1] : undefined;
  const following = index >= 0 ? files[index + 1] : undefined;
  const mine = look?.identity === identity ? look : null;

  const lookFurther = async () => {
    if (looking.current) return;
    looking.current = true;
    const started = identity;
    const current = () => shown.current && identityNow.current === started;
    setLook({ identity: started, busy: true, error: null });
    try {
      const found = await walkToNext({ files, key, filter, order: paging.order, loadMore: paging.loadMore, current });
      if (!current()) return;
      setLook({ identity: started, busy: false, error: found && 'error' in found ? found.error : null });
      if (found && 'next' in found) show(found.next);
    } finally {
      looking.current = false;
    }
  };

  const canLookFurther = index >= 0 && paging.hasMore && !deepSearch;
  const next = following ? () => show(following) : canLookFurther ? () => void lookFurther() : undefined;
  return {
    index,
    total: files.length,
    busy: mine?.busy ?? false,
    error: mine?.error ? t(mine.error) : null,
    ...(previous ? { previous: () => show(previous) } : {}),
    ...(next ? { next } : {}),
  };
}

export default function BrowserDialogs(props: ObjectDialogsProps) {
  const { selected, onToggle, onSaved } = props;
  const request = useObjectDialogStore((s) => s.request);
  const close = useObjectDialogStore((s) => s.close);
  const navigation = usePreviewNavigation(props, request);
  if (!request) return null;
  const { view, kind } = request;
  const key = request.key ?? '';
  const profileId = view.profileId ?? '';
  const common = { open: true, onClose: close, bucket: view.bucket, region: view.region };

  switch (kind) {
    case 'preview':
    case 'edit':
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
          {...(navigation ? { navigation } : {})}
        />
      );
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
