/** The file browser of one bucket: one folder level at a time. */
import EditIcon from '@mui/icons-material/Edit';
import VisibilityIcon from '@mui/icons-material/Visibility';
import { Box, Button, IconButton, Typography } from '@mui/material';
import { Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import type { TableVirtuosoHandle } from 'react-virtuoso';
import { counted, localeTag, useLanguage, useT } from '../i18n/translate';
import { isDesktopApp } from '../ipc/client';
import type { SortField } from '../ipc/records';
import { preloadCodeEditor } from '../common/editor/loadEditor';
import { canObjectBeEdited, canObjectBePreviewed } from '../common/objectKinds';
import { useHistoryStore } from '../common/stores/history';
import { useProfileStore } from '../common/stores/profiles';
import {
  downloadFile,
  downloadFolder,
  downloadSelection,
  pickUploadFiles,
  pickUploadFolders,
  uploadDropped,
  uploadFiles,
  uploadFolders,
  takenAt,
  type FolderView,
} from './actions';
import { BucketHeader, BucketToolbar } from './BucketToolbar';
import { ListingFailure } from './ListingFailure';
import { NewFolderDialog, RenameDialog } from './NameDialogs';
import { ObjectMenu, type MenuAnchor } from './ObjectMenu';
import { ObjectTable, type TableHandlers } from './ObjectTable';
import { objectDialogsSlot, useObjectDialogStore, type ObjectDialogKind } from './objectDialogs';
import { parentPrefix } from './paths';
import { bucketRoute, DEFAULT_REGION } from '../common/routes';
import { DEFAULT_SORT, listingRows, nameOf, nextSort, sortRows, type Row, type Sort } from './rows';
import { DropOverlay, useDropUpload } from '../common/dropUpload';
import { findClashes, ReplaceDialog, takenVersions, versionsOf, type UploadChoice, type UploadClash } from '../common/uploadClash';
import { useAutoRefresh } from './useAutoRefresh';
import { useBulkDelete } from './useBulkDelete';
import { useFavoriteToggle } from './useFavoriteToggle';
import { useFolderFilter } from './useFolderFilter';
import { useFolderKeys } from './useFolderKeys';
import { useObjectListing } from './useObjectListing';
import { useReveal } from './useReveal';
import { useSelection } from './useSelection';

/** A count text with its number in bold; `text` is the English key chosen for the count. */
function CountLine({ count, text }: { count: number; text: string }) {
  const t = useT();
  const language = useLanguage();
  const [before = '', after = ''] = t(text, { count: '\u0000' }).split('\u0000');
  return (
    <span>
      {before}
      <b>{count.toLocaleString(localeTag(language))}</b>
      {after}
    </span>
  );
}

type MenuState = { row: Row; anchor: MenuAnchor } | null;

/** Runs queueing work (downloads, uploads) one at a time; `queueing` while it runs. */
function useQueue(): { queueing: boolean; queue(work: () => Promise<unknown>): void } {
  const [queueing, setQueueing] = useState(false);
  const queue = (work: () => Promise<unknown>) => {
    setQueueing(true);
    void work().finally(() => setQueueing(false));
  };
  return { queueing, queue };
}

/** Dropped paths may be files or folders, so they are checked against every listed name. */
type UploadKind = 'files' | 'folders' | 'dropped';

const takenNames = (listed: Row[], kind: UploadKind) =>
  (kind === 'dropped' ? listed : listed.filter((row) => row.isFolder === (kind === 'folders'))).map((row) => row.name);

/**
 * Uploads picked for or dropped onto this folder: names already here (files for files, folders for
 * folders, any for drops) are asked about before anything is queued, and only those replace, only
 * when the user says so, and each file only the version the question saw under its key. Each
 * picked name is looked up (a folder's whole destination listed), so that names beyond the loaded
 * rows are found too; one whose look-up fails is named in the question and not sent. Drops onto a
 * folder row go there at once, where nothing is listed to ask about.
 */
function useUploadQuestion(view: FolderView, listed: Row[], queue: (work: () => Promise<void>) => void, go: (route: string) => void) {
  const [asking, setAsking] = useState<{ kind: UploadKind; clash: UploadClash } | null>(null);
  const send = async (kind: UploadKind, { paths, replacing }: UploadChoice, versions: UploadClash['versions'] = {}) => {
    const asked = versionsOf(versions, replacing);
    if (kind === 'files') return uploadFiles(view, paths, asked, go);
    if (kind === 'folders') return uploadFolders(view, paths, asked, go);
    return uploadDropped(view, view.prefix, paths, go, asked);
  };
  const ask = async (kind: UploadKind, paths: string[]) => {
    const found = await takenVersions(paths, (path) => takenAt(view, path, kind));
    const clash = findClashes(paths, takenNames(listed, kind), found);
    if (clash) setAsking({ kind, clash });
    else await send(kind, { paths, replacing: [] });
  };
  const choose = (kind: 'files' | 'folders') =>
    queue(async () => ask(kind, await (kind === 'files' ? pickUploadFiles() : pickUploadFolders())));
  const drop = (prefix: string, paths: string[]) =>
    queue(() => (prefix === view.prefix ? ask('dropped', paths) : uploadDropped(view, prefix, paths, go)));
  const question = asking ? (
    <ReplaceDialog
      clash={asking.clash}
      onCancel={() => setAsking(null)}
      onChoice={(choice) => {
        setAsking(null);
        queue(() => send(asking.kind, choice, asking.clash.versions));
      }}
    />
  ) : null;
  return { choose, drop, question };
}

function BucketView({ view, sort, setSort }: { view: FolderView; sort: Sort; setSort(sort: Sort): void }) {
  const t = useT();
  const language = useLanguage();
  const navigate = useNavigate();
  const go = useCallback((route: string) => void navigate(route), [navigate]);
  const { listing, isLoading, isLoadingMore, error, hasMore, refresh, loadMore } = useObjectListing(view, sort);
  const selection = useSelection();
  const { selected, keys: selectedKeys } = selection;
  const [menu, setMenu] = useState<MenuState>(null);
  const [newFolder, setNewFolder] = useState(false);
  const [renaming, setRenaming] = useState<Row | null>(null);
  const { queueing, queue } = useQueue();
  const table = useRef<TableVirtuosoHandle>(null);
  const openDialog = useObjectDialogStore((s) => s.open);
  const dialogOpen = useObjectDialogStore((s) => s.request !== null);
  const favorites = useFavoriteToggle(view);
  const collator = useMemo(() => new Intl.Collator(localeTag(language), { numeric: true, sensitivity: 'base' }), [language]);

  // Dialogs of the object views belong to this view.
  useEffect(() => () => useObjectDialogStore.getState().close(), []);
  useEffect(() => preloadCodeEditor(), []);

  const listedRows = useMemo(() => (listing ? listingRows(listing) : []), [listing]);
  const search = useFolderFilter(view, listedRows);
  const rows = useMemo(() => sortRows(search.rows, sort, collator), [search.rows, sort, collator]);
  useAutoRefresh(view.bucket, refresh);
  useReveal(view, rows, { listing, isLoading, isLoadingMore, hasMore }, selection.set, table);
  const deletion = useBulkDelete(view, selection, refresh);
  const uploads = useUploadQuestion(view, listedRows, queue, go);
  useFolderKeys(view, selection, deletion.ask);

  const openFolder = useCallback(
    (prefix: string) => {
      if (prefix)
        useHistoryStore.getState().addRecent({
          key: prefix,
          name: nameOf(prefix),
          bucket: view.bucket,
          region: view.region,
          profileId: view.profileId,
          isFolder: true,
        });
      go(bucketRoute(view.bucket, view.region, prefix));
    },
    [go, view],
  );

  const open = useCallback(
    (kind: ObjectDialogKind, row?: Row, extra: { keys?: string[] } = {}) =>
      openDialog({ kind, view, ...(row ? { key: row.key, isFolder: row.isFolder, size: row.size } : {}), ...extra }),
    [openDialog, view],
  );

  const handlers: TableHandlers = useMemo(
    () => ({
      toggle: selection.toggle,
      open: (row) => openFolder(row.key),
      activate: (row) =>
        row.isFolder ? openFolder(row.key) : open(canObjectBePreviewed(row.name) ? 'preview' : 'properties', row),
      menu: (row, anchor) => setMenu({ row, anchor }),
      fileActions: (row) => (
        <>
          {canObjectBePreviewed(row.name) ? (
            <IconButton size="small" aria-label={t('Preview {name}', { name: row.name })} onClick={() => open('preview', row)}>
              <VisibilityIcon fontSize="small" />
            </IconButton>
          ) : null}
          {canObjectBeEdited(row.name) ? (
            <IconButton size="small" aria-label={t('Edit {name}', { name: row.name })} onClick={() => open('edit', row)}>
              <EditIcon fontSize="small" />
            </IconButton>
          ) : null}
        </>
      ),
    }),
    [selection.toggle, openFolder, open, t],
  );

  const drop = useDropUpload({
    enabled: isDesktopApp() && view.profileId !== null,
    prefix: view.prefix,
    onDrop: uploads.drop,
  });

  if (error && !listing && !isLoading) return <ListingFailure bucket={view.bucket} error={error} onRetry={refresh} />;

  const folders = listing?.common_prefixes ?? [];
  const folderCount = rows.filter((row) => row.isFolder).length;
  const placeholder =
    isLoading || search.searching
      ? t('Loading...')
      : rows.length === 0
        ? hasMore && !search.searched
          ? t('More results are available. Load the next page.')
          : t('Empty folder')
        : null;
  const shownCount = rows.length;
  const fileCount = shownCount - folderCount;

  return (
    <Box sx={{ height: '100%', display: 'flex', flexDirection: 'column', p: 2, gap: 1.5, position: 'relative' }} data-component="BucketBrowser">
      <BucketHeader
        view={view}
        starred={favorites.isFavorite('')}
        onBack={() => (view.prefix ? openFolder(parentPrefix(view.prefix)) : go('/'))}
        onOpenFolder={openFolder}
        onStar={() => favorites.toggle(null)}
      />
      <BucketToolbar
        view={view}
        filter={search.filter}
        deep={search.deep}
        onFilter={search.setFilter}
        onDeep={search.setDeep}
        onSearch={search.search}
        selectedCount={selected.size}
        selectionHasFolder={selectedKeys.some((key) => key.endsWith('/'))}
        queueing={queueing}
        deleting={deletion.deleting}
        loading={isLoading}
        onClearSelection={selection.clear}
        actions={{
          newFolder: () => setNewFolder(true),
          uploadFiles: () => uploads.choose('files'),
          uploadFolder: () => uploads.choose('folders'),
          importUrls: () => open('urlImport'),
          syncFolder: () => open('folderSync'),
          download: () =>
            queue(async () => {
              if (await downloadSelection(view, selectedKeys, rows, folders, go)) selection.clear();
            }),
          publicUrls: () => open('publicUrls', undefined, { keys: selectedKeys }),
          delete: () => deletion.ask(null),
          history: () => openDialog({ kind: 'history', view, key: selected.size === 1 ? selectedKeys[0] : view.prefix, isFolder: selected.size !== 1 }),
          refresh,
        }}
      />

      <ObjectTable
        ref={table}
        rows={rows}
        selected={selected}
        sort={sort}
        onSort={(field: SortField) => setSort(nextSort(sort, field))}
        handlers={handlers}
        onToggleAll={() => selection.toggleAll(rows)}
        onEndReached={() => {
          if (!search.searched) void loadMore();
        }}
        placeholder={placeholder}
        footer={
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 2, pt: 1, color: 'text.secondary', fontSize: 14 }}>
            <CountLine count={shownCount} text={counted(shownCount, '{count} item visible', '{count} items visible')} />
            <CountLine count={folderCount} text={counted(folderCount, '{count} folder', '{count} folders')} />
            <CountLine count={fileCount} text={counted(fileCount, '{count} file', '{count} files')} />
            <Box sx={{ flex: 1 }} />
            {hasMore && !search.searched ? (
              <Button size="small" disabled={isLoadingMore || isLoading} onClick={() => void loadMore()}>
                {isLoadingMore ? t('Loading more...') : t('Load more')}
              </Button>
            ) : null}
          </Box>
        }
      />

      {drop ? (
        <DropOverlay
          title={drop.onRow ? t('Drop to upload into this folder') : t('Drop to upload here')}
          place={`s3://${view.bucket}/${drop.prefix}`}
        />
      ) : null}

      {menu ? (
        <ObjectMenu
          row={menu.row}
          anchor={menu.anchor}
          view={view}
          starred={favorites.isFavorite(menu.row.key)}
          onClose={() => setMenu(null)}
          onOpen={open}
          onDownload={(row) => void (row.isFolder ? downloadFolder(view, row, go) : downloadFile(view, row, go))}
          onFavorite={favorites.toggle}
          onRename={setRenaming}
          onDelete={(row) => {
            selection.set([row.key]);
            deletion.ask(nameOf(row.key));
          }}
        />
      ) : null}

      {dialogOpen ? (
        <Suspense fallback={null}>
          <objectDialogsSlot.Render
            rows={rows}
            paging={{
              sort,
              filter: search.filter,
              deepSearch: search.searched,
              hasMore,
              order: (files) => sortRows(files, sort, collator),
              loadMore,
            }}
            selected={selected}
            onToggle={selection.toggle}
            onSaved={refresh}
          />
        </Suspense>
      ) : null}
      {newFolder ? <NewFolderDialog view={view} onClose={() => setNewFolder(false)} onCreated={refresh} /> : null}
      {renaming ? <RenameDialog view={view} row={renaming} onClose={() => setRenaming(null)} /> : null}
      {deletion.confirmation}
      {uploads.question}
    </Box>
  );
}

/** The route `/bucket?name=…&region=…&prefix=…`. */
export function BucketPage() {
  const t = useT();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const profileId = useProfileStore((s) => s.activeProfileId);
  const [sort, setSort] = useState<Sort>(DEFAULT_SORT);
  const bucket = params.get('name');
  const region = params.get('region') || DEFAULT_REGION;
  const prefix = params.get('prefix') ?? '';
  const view = useMemo(() => ({ profileId, bucket: bucket ?? '', region, prefix }), [profileId, bucket, region, prefix]);
  if (!bucket)
    return (
      <Box sx={{ p: 4 }}>
        <Typography variant="h6" sx={{ mb: 2 }}>
          {t('Invalid bucket name')}
        </Typography>
        <Button variant="outlined" onClick={() => void navigate('/')}>
          {t('Back to Home')}
        </Button>
      </Box>
    );
  return <BucketView key={JSON.stringify(view)} view={view} sort={sort} setSort={setSort} />;
}
