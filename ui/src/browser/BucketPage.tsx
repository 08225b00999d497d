/** The file browser of one bucket: one folder level at a time. */
import ArrowBackIcon from '@mui/icons-material/ArrowBack';
import CloudUploadIcon from '@mui/icons-material/CloudUpload';
import CreateNewFolderIcon from '@mui/icons-material/CreateNewFolder';
import DeleteIcon from '@mui/icons-material/Delete';
import DownloadIcon from '@mui/icons-material/Download';
import EditIcon from '@mui/icons-material/Edit';
import HistoryIcon from '@mui/icons-material/History';
import LinkIcon from '@mui/icons-material/Link';
import RefreshIcon from '@mui/icons-material/Refresh';
import SearchIcon from '@mui/icons-material/Search';
import VisibilityIcon from '@mui/icons-material/Visibility';
import StarIcon from '@mui/icons-material/Star';
import StarBorderIcon from '@mui/icons-material/StarBorder';
import {
  Box,
  Breadcrumbs,
  Button,
  Checkbox,
  Chip,
  FormControlLabel,
  IconButton,
  InputAdornment,
  Link,
  Menu,
  MenuItem,
  TextField,
  Tooltip,
  Typography,
} from '@mui/material';
import { Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import type { TableVirtuosoHandle } from 'react-virtuoso';
import { counted, localeTag, useLanguage, useT } from '../i18n/translate';
import { isDesktopApp } from '../ipc/client';
import { errorText } from '../ipc/host';
import type { SortField } from '../ipc/records';
import { ConfirmDialog } from '../common/dialogs';
import { preloadCodeEditor } from '../common/editor/loadEditor';
import { canObjectBeEdited, canObjectBePreviewed } from '../common/objectKinds';
import { toast } from '../common/toasts';
import { useHistoryStore } from '../common/stores/history';
import { useProfileStore } from '../common/stores/profiles';
import { folderOf } from '../common/format';
import {
  copyToAppClipboard,
  deleteKeys,
  downloadFile,
  downloadFolder,
  downloadSelection,
  pasteClipboard,
  uploadDropped,
  uploadFiles,
  uploadFolders,
  type FolderView,
} from './actions';
import { ListingFailure } from './ListingFailure';
import { NewFolderDialog, RenameDialog } from './NameDialogs';
import { ObjectMenu, type MenuAnchor } from './ObjectMenu';
import { ObjectTable, type TableHandlers } from './ObjectTable';
import { objectDialogsSlot, useObjectDialogStore, type ObjectDialogKind } from './objectDialogs';
import { breadcrumbs, parentPrefix } from './paths';
import { bucketRoute, DEFAULT_REGION } from '../common/routes';
import { useRevealStore } from '../common/reveal';
import { DEFAULT_SORT, filterRows, listingRows, nameOf, nextSort, sortRows, type Row, type Sort } from './rows';
import { DropOverlay, useDropUpload } from '../common/dropUpload';
import { useAutoRefresh } from './useAutoRefresh';
import { useDeepSearch } from './useDeepSearch';
import { useObjectListing } from './useObjectListing';


function isTextEntry(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || ['TEXTAREA', 'SELECT'].includes(target.tagName)) return true;
  return target.tagName === 'INPUT' && (target as HTMLInputElement).type !== 'checkbox';
}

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

function BucketView({ view, sort, setSort }: { view: FolderView; sort: Sort; setSort(sort: Sort): void }) {
  const t = useT();
  const language = useLanguage();
  const navigate = useNavigate();
  const go = useCallback((route: string) => void navigate(route), [navigate]);
  const { listing, isLoading, isLoadingMore, error, hasMore, refresh, loadMore } = useObjectListing(view, sort);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [filter, setFilter] = useState('');
  const [deep, setDeep] = useState(false);
  const { searchRows, searching, runSearch, abandonSearch } = useDeepSearch(view);
  const [menu, setMenu] = useState<MenuState>(null);
  const [newFolder, setNewFolder] = useState(false);
  const [renaming, setRenaming] = useState<Row | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<{ name: string | null } | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const [queueing, setQueueing] = useState(false);
  const [uploadMenu, setUploadMenu] = useState<HTMLElement | null>(null);
  const table = useRef<TableVirtuosoHandle>(null);
  const openDialog = useObjectDialogStore((s) => s.open);
  const dialogOpen = useObjectDialogStore((s) => s.request !== null);
  const favorites = useHistoryStore((s) => s.favorites);
  const collator = useMemo(() => new Intl.Collator(localeTag(language), { numeric: true, sensitivity: 'base' }), [language]);

  // Dialogs of the object views belong to this view.
  useEffect(() => () => useObjectDialogStore.getState().close(), []);
  useEffect(() => preloadCodeEditor(), []);

  const listedRows = useMemo(() => (listing ? listingRows(listing) : []), [listing]);
  const rows = useMemo(
    () => sortRows(searchRows ?? filterRows(listedRows, filter), sort, collator),
    [searchRows, listedRows, filter, sort, collator],
  );
  const selectedKeys = useMemo(() => [...selected], [selected]);
  useAutoRefresh(view.bucket, refresh);

  // ---- Reveal -------------------------------------------------------------------------------------
  const reveal = useRevealStore((s) => s.target);
  useEffect(() => {
    if (!reveal || isLoading || !listing) return;
    if (reveal.expiresAt < Date.now()) {
      useRevealStore.getState().clear();
      return;
    }
    if (reveal.bucket !== view.bucket || reveal.profileId !== view.profileId || folderOf(reveal.key) !== view.prefix) return;
    const index = rows.findIndex((row) => row.key === reveal.key);
    if (index >= 0) {
      useRevealStore.getState().clear();
      setSelected(new Set([reveal.key]));
      table.current?.scrollToIndex({ index, align: 'center' });
    } else if (!hasMore && !isLoadingMore) {
      useRevealStore.getState().clear();
      toast.warning(t('{name} is not in this folder', { name: nameOf(reveal.key) }), t('It may have been moved, renamed or deleted since.'));
    }
  }, [reveal, isLoading, isLoadingMore, listing, rows, hasMore, view, t]);

  // ---- Selection and navigation -------------------------------------------------------------------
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
      toggle: (key) =>
        setSelected((current) => {
          const next = new Set(current);
          if (next.has(key)) next.delete(key);
          else next.add(key);
          return next;
        }),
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
    [openFolder, open, t],
  );

  const toggleAll = () => setSelected(rows.length > 0 && rows.every((row) => selected.has(row.key)) ? new Set() : new Set(rows.map((row) => row.key)));

  const clipboardAction = useCallback(
    (mode: 'copy' | 'move') => {
      if (copyToAppClipboard(view, selectedKeys, mode)) setSelected(new Set());
    },
    [selectedKeys, view],
  );

  const paste = useCallback(async () => {
    const outcome = await pasteClipboard(view);
    if (outcome.kind === 'crossProfile') openDialog({ kind: 'crossProfileCopy', view, items: outcome.items });
  }, [openDialog, view]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      // Keys typed into fields or dialogs are theirs.
      if (isTextEntry(event.target) || document.querySelector('[role="dialog"]')) return;
      const mod = event.ctrlKey || event.metaKey;
      const key = event.key.toLowerCase();
      if (mod && key === 'c') clipboardAction('copy');
      else if (mod && key === 'x') clipboardAction('move');
      else if (mod && key === 'v') void paste();
      else if (event.key === 'Delete' && selected.size > 0) setConfirmDelete({ name: null });
      else return;
      event.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [clipboardAction, paste, selected.size]);

  const confirmDeletion = async () => {
    setDeleting(true);
    setDeleteError(null);
    try {
      const count = await deleteKeys(view, selectedKeys);
      if (count === 0) toast.info(t('No items to delete'));
      else toast.success(t(counted(count, 'Successfully deleted {count} item', 'Successfully deleted {count} items'), { count }));
      setSelected(new Set());
      setConfirmDelete(null);
      refresh();
    } catch (failure) {
      const text = t('Bulk delete failed: {error}', { error: errorText(failure) });
      setDeleteError(text);
      toast.error(text);
    } finally {
      setDeleting(false);
    }
  };

  const queue = async (work: () => Promise<unknown>) => {
    setQueueing(true);
    try {
      await work();
    } finally {
      setQueueing(false);
    }
  };

  const drop = useDropUpload({
    enabled: isDesktopApp() && view.profileId !== null,
    prefix: view.prefix,
    onDrop: (prefix, paths) => void uploadDropped(view, prefix, paths, go),
  });

  // ---- Favourites and copied texts ----------------------------------------------------------------
  const isFavorite = (key: string) => favorites.some((f) => f.key === key && f.bucket === view.bucket && f.profileId === view.profileId);
  const rootStarred = isFavorite('');
  const toggleFavorite = (row: Row | null) => {
    const history = useHistoryStore.getState();
    const key = row?.key ?? '';
    if (isFavorite(key)) {
      history.removeFavorite(key, view.bucket, view.profileId);
      toast.success(row ? t('Removed from favorites') : t('Removed bucket from Favorites'));
    } else {
      history.addFavorite({
        key,
        name: row ? nameOf(row.key) : view.bucket,
        bucket: view.bucket,
        region: view.region,
        profileId: view.profileId,
        isFolder: row ? row.isFolder : true,
      });
      toast.success(row ? t('Added to favorites') : t('Added bucket root to Favorites'));
    }
  };

  // ---- Drawing ------------------------------------------------------------------------------------
  if (error && !listing && !isLoading) return <ListingFailure bucket={view.bucket} error={error} onRetry={refresh} />;

  const folders = listing?.common_prefixes ?? [];
  const folderCount = rows.filter((row) => row.isFolder).length;
  const placeholder =
    isLoading || searching
      ? t('Loading...')
      : rows.length === 0
        ? hasMore && !searchRows
          ? t('More results are available. Load the next page.')
          : t('Empty folder')
        : null;
  const crumbs = breadcrumbs(view.bucket, view.prefix);
  const selectionHasFolder = selectedKeys.some((key) => key.endsWith('/'));
  const shownCount = rows.length;
  const fileCount = shownCount - folderCount;

  return (
    <Box sx={{ height: '100%', display: 'flex', flexDirection: 'column', p: 2, gap: 1.5, position: 'relative' }} data-component="BucketBrowser">
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, minWidth: 0 }}>
        <Tooltip title={t('Back')}>
          <IconButton size="small" aria-label={t('Back')} onClick={() => (view.prefix ? openFolder(parentPrefix(view.prefix)) : go('/'))}>
            <ArrowBackIcon fontSize="small" />
          </IconButton>
        </Tooltip>
        <Breadcrumbs aria-label={t('Folder path')} sx={{ minWidth: 0, flex: 1 }} data-subcomponent="Breadcrumbs">
          {crumbs.map((crumb, index) =>
            index === crumbs.length - 1 || crumb.prefix === null ? (
              <Typography key={`${index}-${crumb.label}`} color={crumb.prefix === null ? 'text.secondary' : 'text.primary'} sx={{ fontWeight: 600 }} noWrap>
                {crumb.label}
              </Typography>
            ) : (
              <Link key={`${index}-${crumb.label}`} component="button" underline="hover" color="inherit" onClick={() => openFolder(crumb.prefix ?? '')}>
                {crumb.label}
              </Link>
            ),
          )}
        </Breadcrumbs>
        <Tooltip title={rootStarred ? t('Remove bucket root from Favorites') : t('Add bucket root to Favorites')}>
          <span>
            <IconButton
              size="small"
              disabled={!view.profileId}
              aria-label={rootStarred ? t('Remove bucket root from Favorites') : t('Add bucket root to Favorites')}
              onClick={() => toggleFavorite(null)}
            >
              {rootStarred ? <StarIcon fontSize="small" color="warning" /> : <StarBorderIcon fontSize="small" />}
            </IconButton>
          </span>
        </Tooltip>
      </Box>

      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, flexWrap: 'wrap' }}>
        <TextField
          size="small"
          placeholder={t('Search current folder...')}
          value={filter}
          onChange={(event) => {
            setFilter(event.target.value);
            abandonSearch();
          }}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && deep) void runSearch(filter);
          }}
          slotProps={{
            input: { startAdornment: <InputAdornment position="start"><SearchIcon fontSize="small" /></InputAdornment> },
            htmlInput: { 'aria-label': t('Search current folder...') },
          }}
          sx={{ minWidth: 260 }}
        />
        <FormControlLabel
          control={
            <Checkbox
              size="small"
              checked={deep}
              onChange={(event) => {
                const on = event.target.checked;
                setDeep(on);
                abandonSearch();
                if (on && filter.trim()) void runSearch(filter);
              }}
            />
          }
          label={t('Deep Search')}
        />
        <Box sx={{ flex: 1 }} />
        {selected.size > 0 ? (
          <>
            <Chip label={t('{count} selected', { count: selected.size.toLocaleString(localeTag(language)) })} onDelete={() => setSelected(new Set())} />
            <Button size="small" startIcon={<DownloadIcon />} disabled={queueing} onClick={() => void queue(async () => {
              if (await downloadSelection(view, selectedKeys, rows, folders, go)) setSelected(new Set());
            })}>
              {t('Download')}
            </Button>
            <Button size="small" startIcon={<LinkIcon />} disabled={!view.profileId || selectionHasFolder} onClick={() => open('publicUrls', undefined, { keys: selectedKeys })}>
              {t('Copy public URLs')}
            </Button>
            <Button size="small" color="error" startIcon={<DeleteIcon />} disabled={deleting} onClick={() => setConfirmDelete({ name: null })}>
              {t('Delete')}
            </Button>
          </>
        ) : (
          <>
            <Button size="small" startIcon={<CreateNewFolderIcon />} onClick={() => setNewFolder(true)}>
              {t('New Folder')}
            </Button>
            <Button size="small" variant="contained" startIcon={<CloudUploadIcon />} disabled={queueing} onClick={(event) => setUploadMenu(event.currentTarget)}>
              {t('Upload')}
            </Button>
          </>
        )}
        <Tooltip title={t('Version history, including deleted objects')}>
          <span>
            <IconButton
              size="small"
              aria-label={t('Version history')}
              disabled={!view.profileId}
              onClick={() =>
                openDialog({ kind: 'history', view, key: selected.size === 1 ? selectedKeys[0] : view.prefix, isFolder: selected.size !== 1 })
              }
            >
              <HistoryIcon fontSize="small" />
            </IconButton>
          </span>
        </Tooltip>
        <Tooltip title={t('Refresh')}>
          <span>
            <IconButton size="small" aria-label={t('Refresh')} disabled={isLoading} onClick={refresh}>
              <RefreshIcon
                fontSize="small"
                sx={isLoading ? { animation: 'spin 1s linear infinite', '@keyframes spin': { to: { transform: 'rotate(360deg)' } } } : undefined}
              />
            </IconButton>
          </span>
        </Tooltip>
      </Box>

      <ObjectTable
        ref={table}
        rows={rows}
        selected={selected}
        sort={sort}
        onSort={(field: SortField) => setSort(nextSort(sort, field))}
        handlers={handlers}
        onToggleAll={toggleAll}
        onEndReached={() => {
          if (!searchRows) loadMore();
        }}
        placeholder={placeholder}
        footer={
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 2, pt: 1, color: 'text.secondary', fontSize: 14 }}>
            <CountLine count={shownCount} text={counted(shownCount, '{count} item visible', '{count} items visible')} />
            <CountLine count={folderCount} text={counted(folderCount, '{count} folder', '{count} folders')} />
            <CountLine count={fileCount} text={counted(fileCount, '{count} file', '{count} files')} />
            <Box sx={{ flex: 1 }} />
            {hasMore && !searchRows ? (
              <Button size="small" disabled={isLoadingMore || isLoading} onClick={loadMore}>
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

      <Menu anchorEl={uploadMenu} open={uploadMenu !== null} onClose={() => setUploadMenu(null)}>
        <MenuItem onClick={() => { setUploadMenu(null); void queue(() => uploadFiles(view, go)); }}>{t('Files')}</MenuItem>
        <MenuItem onClick={() => { setUploadMenu(null); void queue(() => uploadFolders(view, go)); }}>{t('Folder')}</MenuItem>
        <MenuItem disabled={!view.profileId} onClick={() => { setUploadMenu(null); open('urlImport'); }}>{t('Import from URLs')}</MenuItem>
        <MenuItem disabled={!view.profileId} onClick={() => { setUploadMenu(null); open('folderSync'); }}>{t('Sync local folder...')}</MenuItem>
      </Menu>

      {menu ? (
        <ObjectMenu
          row={menu.row}
          anchor={menu.anchor}
          view={view}
          starred={isFavorite(menu.row.key)}
          onClose={() => setMenu(null)}
          onOpen={open}
          onDownload={(row) => void (row.isFolder ? downloadFolder(view, row, go) : downloadFile(view, row, go))}
          onFavorite={toggleFavorite}
          onRename={setRenaming}
          onDelete={(row) => {
            setSelected(new Set([row.key]));
            setConfirmDelete({ name: nameOf(row.key) });
          }}
        />
      ) : null}

      {dialogOpen ? (
        <Suspense fallback={null}>
          <objectDialogsSlot.Render rows={rows} selected={selected} onToggle={handlers.toggle} onSaved={refresh} />
        </Suspense>
      ) : null}
      {newFolder ? <NewFolderDialog view={view} onClose={() => setNewFolder(false)} onCreated={refresh} /> : null}
      {renaming ? <RenameDialog view={view} row={renaming} onClose={() => setRenaming(null)} /> : null}
      {confirmDelete ? (
        <DeleteConfirm
          name={confirmDelete.name}
          count={selected.size}
          busy={deleting}
          error={deleteError}
          onConfirm={() => void confirmDeletion()}
          onCancel={() => {
            setConfirmDelete(null);
            setDeleteError(null);
          }}
        />
      ) : null}
    </Box>
  );
}

function DeleteConfirm(props: { name: string | null; count: number; busy: boolean; error: string | null; onConfirm(): void; onCancel(): void }) {
  const t = useT();
  const what = props.name ?? t(counted(props.count, '{count} item', '{count} items'), { count: props.count });
  return (
    <ConfirmDialog
      open
      title={t('Delete Confirmation')}
      message={`${t('Are you sure you want to delete {name}?', { name: what })}\n${t('Warning: This action cannot be undone.')}`}
      confirmLabel={props.busy ? t('Deleting...') : t('Delete')}
      isDestructive
      isLoading={props.busy}
      error={props.error}
      onConfirm={props.onConfirm}
      onCancel={props.onCancel}
    />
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
