/** "/storage/browse": the folders and files of one cloud bucket. */
import ArrowUpwardIcon from '@mui/icons-material/ArrowUpward';
import CreateNewFolderIcon from '@mui/icons-material/CreateNewFolder';
import DeleteOutlineIcon from '@mui/icons-material/DeleteOutlineOutlined';
import DownloadIcon from '@mui/icons-material/Download';
import FolderIcon from '@mui/icons-material/Folder';
import InsertDriveFileOutlinedIcon from '@mui/icons-material/InsertDriveFileOutlined';
import MoreVertIcon from '@mui/icons-material/MoreVert';
import RefreshIcon from '@mui/icons-material/Refresh';
import ShareIcon from '@mui/icons-material/Share';
import UploadIcon from '@mui/icons-material/Upload';
import {
  Box,
  Breadcrumbs,
  Button,
  Checkbox,
  Chip,
  CircularProgress,
  IconButton,
  Link,
  Menu,
  MenuItem,
  Paper,
  TableCell,
  TableRow,
  Tooltip,
  Typography,
} from '@mui/material';
import { useCallback, useEffect, useMemo, useState, type MouseEvent } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import type { CloudObject } from '../common/cloudAccount/cloudApi';
import { useAmbrelStore, type ProjectEntry } from '../common/cloudAccount/store';
import { relativeTime } from '../common/backup/labels';
import { DROP_FOLDER_ATTRIBUTE, DropOverlay, useDropUpload } from '../common/dropUpload';
import { formatSize } from '../common/format';
import { HeadedTable, SelectAllCheckbox } from '../common/HeadedTable';
import { isDesktopApp } from '../ipc/host';
import { getObjectKind } from '../common/objectKinds';
import { toast } from '../common/toasts';
import { counted, localeTag, t as translate, useT } from '../i18n/translate';
import { DeleteObjectsDialog, NewFolderDialog } from './BrowseDialogs';
import { findClashes, ReplaceDialog, type UploadClash } from '../common/uploadClash';
import { downloadItems, openWithApp, pickUploads, readAccess, uploadPaths, type Place } from './fileActions';
import { matchesFilter, useAmbrelFilter } from './filter';
import { AmbrelPageGate, Notice } from './parts';
import { PreviewDialog } from './PreviewDialog';
import { ambrelMessage, baseName, can, extensionOf, officeApp, parentOf, placeTrail, roleLabel, roleOf, WEEK_MS } from './rules';
import { ShareDialog, type SharePlace } from './ShareDialog';
import { useCloudListing } from './useCloudListing';

export function BrowsePage() {
  const t = useT();
  const [params] = useSearchParams();
  const projects = useAmbrelStore((s) => s.projects);
  return (
    <AmbrelPageGate>
      {(entry) => {
        const project = params.get('project') || entry.project.id;
        const bucket = params.get('bucket') ?? '';
        const wanted = projects.find((p) => p.project.id === project);
        if (!bucket || !wanted) return <Notice title={t('Not found, or you no longer have access to it.')} />;
        if (wanted !== entry) return <SelectProject id={project} />;
        return (
          <Browser
            key={bucket}
            entry={entry}
            bucket={bucket}
            prefix={params.get('prefix') ?? ''}
            select={params.get('select') ?? ''}
          />
        );
      }}
    </AmbrelPageGate>
  );
}

/** Makes another of the user's projects the current one; the gate then shows the page for it. */
function SelectProject({ id }: { id: string }) {
  const selectProject = useAmbrelStore((s) => s.selectProject);
  useEffect(() => selectProject(id), [id, selectProject]);
  return null;
}

type Row = { kind: 'folder'; key: string; name: string } | { kind: 'file'; key: string; name: string; object: CloudObject };

function Browser({ entry, bucket, prefix, select }: { entry: ProjectEntry; bucket: string; prefix: string; select: string }) {
  const t = useT();
  const navigate = useNavigate();
  const project = entry.project.id;
  const filter = useAmbrelFilter((s) => s.text);
  const [selected, setSelected] = useState<Set<string>>(() => new Set(select ? [select] : []));
  const [menu, setMenu] = useState<{ row: Row; anchor?: HTMLElement; at?: { left: number; top: number } } | null>(null);
  const [uploadMenu, setUploadMenu] = useState<HTMLElement | null>(null);
  const [newFolder, setNewFolder] = useState(false);
  const [sharing, setSharing] = useState<SharePlace | null>(null);
  const [deleting, setDeleting] = useState<{ files: string[]; folders: string[] } | null>(null);
  const [clash, setClash] = useState<UploadClash | null>(null);
  const [previewKey, setPreviewKey] = useState<string | null>(null);
  const place: Place = useMemo(() => ({ project, bucket, prefix }), [project, bucket, prefix]);
  const go = useCallback((route: string) => void navigate(route), [navigate]);

  const goTo = useCallback(
    (to: string, key?: string) => {
      const query = new URLSearchParams({ project, bucket });
      if (to) query.set('prefix', to);
      if (key) query.set('select', key);
      void navigate(`/storage/browse?${query.toString()}`);
    },
    [navigate, project, bucket],
  );

  const { listing, access, failure, loading, loadingMore, load, loadMore, refresh } = useCloudListing(place, goTo);

  useEffect(() => {
    if (select) setSelected(new Set([select]));
    else setSelected(new Set());
  }, [prefix, select]);

  const mayUpload = can(access, 'upload');
  const mayWrite = can(access, 'write');
  const admin = entry.standing === 'admin';
  const allRows: Row[] = listing
    ? [
        ...listing.folders.map((key): Row => ({ kind: 'folder', key, name: baseName(key) })),
        ...listing.files.map((object): Row => ({ kind: 'file', key: object.key, name: object.key.slice(prefix.length), object })),
      ]
    : [];
  const rows = allRows.filter((row) => matchesFilter(filter, row.key.slice(prefix.length)));
  const selectedRows = allRows.filter((row) => selected.has(row.key));
  const shownSelected = rows.filter((row) => selected.has(row.key)).length;
  const toggle = (key: string) =>
    setSelected((now) => {
      const next = new Set(now);
      if (!next.delete(key)) next.add(key);
      return next;
    });

  const upload = async (target: string, paths: string[], ask: boolean) => {
    if (paths.length === 0) return;
    if (ask && target === prefix && listing) {
      const found = findClashes(paths, [...listing.files.map((f) => baseName(f.key)), ...listing.folders.map(baseName)]);
      if (found) {
        setClash(found);
        return;
      }
    }
    await uploadPaths(place, target, paths, go);
  };

  // Dropped onto a folder row the files go there at once; elsewhere they are checked for clashes first.
  const drop = useDropUpload({
    enabled: isDesktopApp() && mayUpload,
    prefix,
    onDrop: (target, paths) => void (target === prefix ? upload(prefix, paths, true) : uploadPaths(place, target, paths, go)),
  });

  const chooseUploads = async (folders: boolean) => {
    setUploadMenu(null);
    try {
      await upload(prefix, await pickUploads(folders), true);
    } catch (error) {
      toast.error(t('Could not upload'), ambrelMessage(error));
    }
  };

  const download = async (items: Row[]) => {
    const files = items.filter((row): row is Extract<Row, { kind: 'file' }> => row.kind === 'file');
    for (const file of files) if (!(await readAccess(place, access, file.key, 'download'))) return;
    const queued = await downloadItems(
      place,
      items.map((row) => (row.kind === 'folder' ? { key: row.key, folder: true } : { key: row.key, size: row.object.sizeBytes ?? 0 })),
      go,
    );
    if (queued) setSelected(new Set());
  };

  const openFile = async (row: Extract<Row, { kind: 'file' }>) => {
    if (!(await readAccess(place, access, row.key, 'open'))) return;
    if (opensElsewhere(row)) await openWithApp(place, row.key);
    else setPreviewKey(row.key);
  };

  const openMenu = (row: Row, event: MouseEvent<HTMLElement>, atPointer: boolean) => {
    event.preventDefault();
    setMenu(atPointer ? { row, at: { left: event.clientX, top: event.clientY } } : { row, anchor: event.currentTarget });
  };

  const segments = prefix.split('/').filter(Boolean);
  const counts = listing
    ? `${translate(counted(listing.folders.length, '1 folder', '{count} folders'), { count: listing.folders.length })} · ${translate(
        counted(listing.files.length, '1 file', '{count} files'),
        { count: listing.files.length },
      )}`
    : '';
  const dropPlace = segments[segments.length - 1] ?? bucket;

  if (failure && !listing)
    return (
      <Notice
        title={ambrelMessage(failure)}
        action={
          <Box sx={{ display: 'flex', gap: 1 }}>
            <Button onClick={() => void navigate(-1)}>{t('Back')}</Button>
            <Button variant="outlined" onClick={() => void load(true)}>
              {t('Try again')}
            </Button>
          </Box>
        }
      />
    );

  const fileRow = (row: Extract<Row, { kind: 'file' }>) => {
    const modified = row.object.lastModified ? Date.parse(row.object.lastModified) : NaN;
    const app = officeApp(row.name);
    const extension = extensionOf(row.name);
    return (
      <TableRow
        key={row.key}
        hover
        selected={selected.has(row.key)}
        onDoubleClick={() => void openFile(row)}
        onContextMenu={(event) => (admin || mayWrite || opensElsewhere(row) ? openMenu(row, event, true) : undefined)}
      >
        <TableCell padding="checkbox">
          <Checkbox size="small" checked={selected.has(row.key)} onChange={() => toggle(row.key)} slotProps={{ input: { 'aria-label': row.name } }} />
        </TableCell>
        <TableCell>
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
            <InsertDriveFileOutlinedIcon fontSize="small" color="action" />
            <Typography variant="body2" sx={{ wordBreak: 'break-all' }}>
              {row.name}
            </Typography>
            {extension ? <Chip size="small" label={extension.toUpperCase()} sx={{ height: 18, fontSize: 11 }} /> : null}
          </Box>
        </TableCell>
        <TableCell align="right" sx={{ whiteSpace: 'nowrap' }}>
          {formatSize(row.object.sizeBytes ?? 0)}
        </TableCell>
        <TableCell>
          {Number.isFinite(modified) ? (
            <Tooltip title={new Date(modified).toLocaleString(localeTag())}>
              <span>
                {Date.now() - modified < WEEK_MS
                  ? relativeTime(modified / 1000)
                  : new Intl.DateTimeFormat(localeTag(), { dateStyle: 'short' }).format(modified)}
              </span>
            </Tooltip>
          ) : (
            '—'
          )}
        </TableCell>
        <TableCell align="right" sx={{ whiteSpace: 'nowrap' }}>
          <Button size="small" onClick={() => void openFile(row)}>
            {app ? t('Open in {app}', { app }) : opensElsewhere(row) ? t('Open with app') : t('View')}
          </Button>
          <Tooltip title={t('Download')}>
            <IconButton size="small" aria-label={t('Download {name}', { name: row.name })} onClick={() => void download([row])}>
              <DownloadIcon fontSize="small" />
            </IconButton>
          </Tooltip>
          {admin || mayWrite ? (
            <IconButton size="small" aria-label={t('More actions for {name}', { name: row.name })} onClick={(event) => openMenu(row, event, false)}>
              <MoreVertIcon fontSize="small" />
            </IconButton>
          ) : null}
        </TableCell>
      </TableRow>
    );
  };

  const folderRow = (row: Extract<Row, { kind: 'folder' }>) => (
    <TableRow
      key={row.key}
      hover
      selected={selected.has(row.key)}
      {...{ [DROP_FOLDER_ATTRIBUTE]: row.key }}
      sx={{ cursor: 'pointer', '&[data-drop-hover]': { outline: 2, outlineColor: 'primary.main', outlineStyle: 'dashed' } }}
      onClick={() => goTo(row.key)}
    >
      <TableCell padding="checkbox" onClick={(event) => event.stopPropagation()}>
        <Checkbox size="small" checked={selected.has(row.key)} onChange={() => toggle(row.key)} slotProps={{ input: { 'aria-label': row.name } }} />
      </TableCell>
      <TableCell>
        <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
          <FolderIcon fontSize="small" color="primary" />
          <Typography variant="body2" sx={{ fontWeight: 600 }}>
            {row.name}
          </Typography>
        </Box>
      </TableCell>
      <TableCell align="right">—</TableCell>
      <TableCell>—</TableCell>
      <TableCell align="right" sx={{ whiteSpace: 'nowrap' }} onClick={(event) => event.stopPropagation()}>
        <Tooltip title={t('Download the folder')}>
          <IconButton size="small" aria-label={t('Download {name}', { name: row.name })} onClick={() => void download([row])}>
            <DownloadIcon fontSize="small" />
          </IconButton>
        </Tooltip>
        {admin ? (
          <Button size="small" startIcon={<ShareIcon fontSize="small" />} onClick={() => setSharing({ bucket, path: row.key })}>
            {t('Share')}
          </Button>
        ) : null}
      </TableCell>
    </TableRow>
  );

  const emptyText = filter.trim()
    ? t('Nothing matches the filter.')
    : mayUpload
      ? t('This folder is empty. Drag files here or click Upload.')
      : t('There is nothing shared with you in this folder.');

  return (
    <Box data-component="AmbrelBrowser" sx={{ p: 3, position: 'relative', minHeight: '100%' }}>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, flexWrap: 'wrap', mb: 1 }}>
        <Tooltip title={prefix ? t('Up one folder') : t('Storage')}>
          <IconButton
            aria-label={prefix ? t('Up one folder') : t('Storage')}
            onClick={() => (prefix ? goTo(parentOf(prefix)) : void navigate('/storage'))}
          >
            <ArrowUpwardIcon />
          </IconButton>
        </Tooltip>
        <Breadcrumbs aria-label={t('Location')} sx={{ flex: 1, minWidth: 200 }}>
          <Link component="button" underline="hover" onClick={() => goTo('')} sx={{ fontWeight: 600 }}>
            {bucket}
          </Link>
          {segments.map((segment, index) => (
            <Link key={index} component="button" underline="hover" onClick={() => goTo(`${segments.slice(0, index + 1).join('/')}/`)}>
              {segment}
            </Link>
          ))}
        </Breadcrumbs>
        {access ? (
          <Tooltip title={access.fullAccess ? t('Owner or admin of the organisation') : (access.actions ?? []).join(', ')}>
            <Chip
              data-component="RoleHere"
              size="small"
              color={access.fullAccess ? 'primary' : 'default'}
              label={
                access.fullAccess
                  ? t('Admin · full access here')
                  : t('{role} here', { role: roleLabel(roleOf(access.actions)) })
              }
            />
          </Tooltip>
        ) : null}
      </Box>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, flexWrap: 'wrap', mb: 1.5 }}>
        <Typography variant="body2" color="text.secondary" sx={{ flex: 1 }}>
          {counts}
          {selected.size > 0 ? ` · ${t('{count} selected', { count: selected.size })}` : ''}
        </Typography>
        {selected.size > 0 ? (
          <>
            <Button size="small" startIcon={<DownloadIcon />} onClick={() => void download(selectedRows)}>
              {t('Download')}
            </Button>
            {mayWrite ? (
              <Button
                size="small"
                color="error"
                startIcon={<DeleteOutlineIcon />}
                onClick={() =>
                  setDeleting({
                    files: selectedRows.filter((r) => r.kind === 'file').map((r) => r.key),
                    folders: selectedRows.filter((r) => r.kind === 'folder').map((r) => r.key),
                  })
                }
              >
                {t('Delete')}
              </Button>
            ) : null}
          </>
        ) : null}
        {admin ? (
          <Button size="small" startIcon={<ShareIcon />} onClick={() => setSharing({ bucket, path: prefix })}>
            {t('Share')}
          </Button>
        ) : null}
        {mayUpload ? (
          <>
            <Button size="small" startIcon={<CreateNewFolderIcon />} onClick={() => setNewFolder(true)}>
              {t('New folder')}
            </Button>
            <Button size="small" variant="contained" startIcon={<UploadIcon />} onClick={(event) => setUploadMenu(event.currentTarget)}>
              {t('Upload')}
            </Button>
            <Menu anchorEl={uploadMenu} open={uploadMenu !== null} onClose={() => setUploadMenu(null)}>
              <MenuItem onClick={() => void chooseUploads(false)}>{t('Files…')}</MenuItem>
              <MenuItem onClick={() => void chooseUploads(true)}>{t('Folder…')}</MenuItem>
            </Menu>
          </>
        ) : null}
        <Button size="small" startIcon={loading ? <CircularProgress size={14} /> : <RefreshIcon />} onClick={refresh}>
          {t('Refresh')}
        </Button>
      </Box>
      {!listing ? (
        <Box sx={{ display: 'flex', justifyContent: 'center', p: 4 }}>
          <CircularProgress aria-label={t('Loading…')} />
        </Box>
      ) : (
        <>
          <HeadedTable
            framed
            label={bucket}
            columns={[
              {
                title: (
                  <SelectAllCheckbox
                    rows={rows.length}
                    selected={shownSelected}
                    onToggle={() => setSelected(shownSelected === rows.length ? new Set() : new Set(rows.map((row) => row.key)))}
                    label={t('Select all')}
                  />
                ),
                padding: 'checkbox',
              },
              t('Name'),
              { title: t('Size'), align: 'right' },
              t('Modified'),
              { title: t('Actions'), align: 'right' },
            ]}
          >
            {rows.length === 0 ? (
              <TableRow>
                <TableCell colSpan={5}>
                  <Typography color="text.secondary" sx={{ py: 2, textAlign: 'center' }}>
                    {emptyText}
                  </Typography>
                </TableCell>
              </TableRow>
            ) : (
              rows.map((row) => (row.kind === 'folder' ? folderRow(row) : fileRow(row)))
            )}
          </HeadedTable>
          {listing.nextPageToken ? (
            <Box sx={{ display: 'flex', justifyContent: 'center', mt: 1 }}>
              <Button onClick={() => void loadMore()} disabled={loadingMore}>
                {loadingMore ? t('Loading…') : t('Load more')}
              </Button>
            </Box>
          ) : null}
          {mayUpload ? (
            <Paper variant="outlined" sx={{ mt: 2, p: 2, textAlign: 'center', borderStyle: 'dashed' }}>
              <Typography variant="body2">{t('Drag files or folders here to upload them to {place}', { place: dropPlace })}</Typography>
              <Typography variant="caption" color="text.secondary">
                {t('Files with the same name are asked about before they are replaced')}
              </Typography>
            </Paper>
          ) : null}
        </>
      )}
      {drop ? (
        <DropOverlay
          title={drop.onRow ? t('Drop to upload into this folder') : t('Drop to upload here')}
          place={placeTrail(bucket, drop.prefix)}
        />
      ) : null}
      <Menu
        open={menu !== null}
        onClose={() => setMenu(null)}
        anchorEl={menu?.anchor ?? null}
        anchorReference={menu?.at ? 'anchorPosition' : 'anchorEl'}
        {...(menu?.at ? { anchorPosition: menu.at } : {})}
      >
        {menu && admin ? (
          <MenuItem
            onClick={() => {
              setSharing({ bucket, path: menu.row.key });
              setMenu(null);
            }}
          >
            {t('Share')}
          </MenuItem>
        ) : null}
        {menu?.row.kind === 'file' && !opensElsewhere(menu.row) ? (
          <MenuItem
            onClick={() => {
              const key = menu.row.key;
              setMenu(null);
              void readAccess(place, access, key, 'open').then((ok) => (ok ? openWithApp(place, key) : undefined));
            }}
          >
            {t('Open with app')}
          </MenuItem>
        ) : null}
        {menu && mayWrite ? (
          <MenuItem
            onClick={() => {
              setDeleting(menu.row.kind === 'file' ? { files: [menu.row.key], folders: [] } : { files: [], folders: [menu.row.key] });
              setMenu(null);
            }}
          >
            {t('Delete')}
          </MenuItem>
        ) : null}
      </Menu>
      {newFolder ? <NewFolderDialog place={place} onClose={() => setNewFolder(false)} onCreated={() => void load()} /> : null}
      {sharing ? <ShareDialog project={project} place={sharing} onClose={() => setSharing(null)} /> : null}
      {deleting ? (
        <DeleteObjectsDialog
          place={place}
          files={deleting.files}
          folders={deleting.folders}
          onClose={() => setDeleting(null)}
          onDone={() => {
            setSelected(new Set());
            void load();
          }}
        />
      ) : null}
      {clash ? (
        <ReplaceDialog
          clash={clash}
          onCancel={() => setClash(null)}
          onChoice={({ paths }) => {
            setClash(null);
            void uploadPaths(place, prefix, paths, go);
          }}
        />
      ) : null}
      {previewKey ? (
        <PreviewDialog
          project={project}
          bucket={bucket}
          objectKey={previewKey}
          onClose={() => setPreviewKey(null)}
          onOpenWithApp={() => void openWithApp(place, previewKey)}
          onDownload={() => {
            const file = listing?.files.find((f) => f.key === previewKey);
            void downloadItems(place, [{ key: previewKey, size: file?.sizeBytes ?? 0 }], go);
          }}
        />
      ) : null}
    </Box>
  );
}

/** Office files and binary kinds open in another program; the rest in the window. */
function opensElsewhere(row: { name: string; object: CloudObject }): boolean {
  return officeApp(row.name) !== undefined || getObjectKind(row.name, row.object.contentType) === 'binary';
}
