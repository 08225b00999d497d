/** The bucket page's two top lines: where the folder is, and what can be done in it. */
import ArrowBackIcon from '@mui/icons-material/ArrowBack';
import CloudUploadIcon from '@mui/icons-material/CloudUpload';
import CreateNewFolderIcon from '@mui/icons-material/CreateNewFolder';
import DeleteIcon from '@mui/icons-material/Delete';
import DownloadIcon from '@mui/icons-material/Download';
import HistoryIcon from '@mui/icons-material/History';
import LinkIcon from '@mui/icons-material/Link';
import RefreshIcon from '@mui/icons-material/Refresh';
import SearchIcon from '@mui/icons-material/Search';
import StarIcon from '@mui/icons-material/Star';
import StarBorderIcon from '@mui/icons-material/StarBorder';
import { Box, Breadcrumbs, Button, Checkbox, Chip, FormControlLabel, IconButton, InputAdornment, Link, Menu, MenuItem, TextField, Tooltip, Typography } from '@mui/material';
import { useState } from 'react';
import { localeTag, useLanguage, useT } from '../i18n/translate';
import type { FolderView } from './actions';
import { breadcrumbs } from './paths';

/** Back, the folder's path and the star of the bucket's root. */
export function BucketHeader(props: { view: FolderView; starred: boolean; onBack(): void; onOpenFolder(prefix: string): void; onStar(): void }) {
  const t = useT();
  const { view, starred } = props;
  const crumbs = breadcrumbs(view.bucket, view.prefix);
  const starLabel = starred ? t('Remove bucket root from Favorites') : t('Add bucket root to Favorites');
  return (
    <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, minWidth: 0 }}>
      <Tooltip title={t('Back')}>
        <IconButton size="small" aria-label={t('Back')} onClick={props.onBack}>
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
            <Link key={`${index}-${crumb.label}`} component="button" underline="hover" color="inherit" onClick={() => props.onOpenFolder(crumb.prefix ?? '')}>
              {crumb.label}
            </Link>
          ),
        )}
      </Breadcrumbs>
      <Tooltip title={starLabel}>
        <span>
          <IconButton size="small" disabled={!view.profileId} aria-label={starLabel} onClick={props.onStar}>
            {starred ? <StarIcon fontSize="small" color="warning" /> : <StarBorderIcon fontSize="small" />}
          </IconButton>
        </span>
      </Tooltip>
    </Box>
  );
}

export interface ToolbarActions {
  newFolder(): void;
  uploadFiles(): void;
  uploadFolder(): void;
  importUrls(): void;
  syncFolder(): void;
  download(): void;
  publicUrls(): void;
  delete(): void;
  history(): void;
  refresh(): void;
}

/** The filter and deep search, then the selection's actions or the folder's. */
export function BucketToolbar(props: {
  view: FolderView;
  filter: string;
  deep: boolean;
  onFilter(text: string): void;
  onDeep(on: boolean): void;
  onSearch(): void;
  selectedCount: number;
  selectionHasFolder: boolean;
  queueing: boolean;
  deleting: boolean;
  loading: boolean;
  onClearSelection(): void;
  actions: ToolbarActions;
}) {
  const t = useT();
  const language = useLanguage();
  const [uploadMenu, setUploadMenu] = useState<HTMLElement | null>(null);
  const { view, actions } = props;
  const fromMenu = (action: () => void) => () => {
    setUploadMenu(null);
    action();
  };
  return (
    <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, flexWrap: 'wrap' }}>
      <TextField
        size="small"
        placeholder={t('Search current folder...')}
        value={props.filter}
        onChange={(event) => props.onFilter(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter' && props.deep) props.onSearch();
        }}
        slotProps={{
          input: { startAdornment: <InputAdornment position="start"><SearchIcon fontSize="small" /></InputAdornment> },
          htmlInput: { 'aria-label': t('Search current folder...') },
        }}
        sx={{ minWidth: 260 }}
      />
      <FormControlLabel
        control={<Checkbox size="small" checked={props.deep} onChange={(event) => props.onDeep(event.target.checked)} />}
        label={t('Deep Search')}
      />
      <Box sx={{ flex: 1 }} />
      {props.selectedCount > 0 ? (
        <>
          <Chip label={t('{count} selected', { count: props.selectedCount.toLocaleString(localeTag(language)) })} onDelete={props.onClearSelection} />
          <Button size="small" startIcon={<DownloadIcon />} disabled={props.queueing} onClick={actions.download}>
            {t('Download')}
          </Button>
          <Button size="small" startIcon={<LinkIcon />} disabled={!view.profileId || props.selectionHasFolder} onClick={actions.publicUrls}>
            {t('Copy public URLs')}
          </Button>
          <Button size="small" color="error" startIcon={<DeleteIcon />} disabled={props.deleting} onClick={actions.delete}>
            {t('Delete')}
          </Button>
        </>
      ) : (
        <>
          <Button size="small" startIcon={<CreateNewFolderIcon />} onClick={actions.newFolder}>
            {t('New Folder')}
          </Button>
          <Button size="small" variant="contained" startIcon={<CloudUploadIcon />} disabled={props.queueing} onClick={(event) => setUploadMenu(event.currentTarget)}>
            {t('Upload')}
          </Button>
        </>
      )}
      <Tooltip title={t('Version history, including deleted objects')}>
        <span>
          <IconButton size="small" aria-label={t('Version history')} disabled={!view.profileId} onClick={actions.history}>
            <HistoryIcon fontSize="small" />
          </IconButton>
        </span>
      </Tooltip>
      <Tooltip title={t('Refresh')}>
        <span>
          <IconButton size="small" aria-label={t('Refresh')} disabled={props.loading} onClick={actions.refresh}>
            <RefreshIcon
              fontSize="small"
              sx={props.loading ? { animation: 'spin 1s linear infinite', '@keyframes spin': { to: { transform: 'rotate(360deg)' } } } : undefined}
            />
          </IconButton>
        </span>
      </Tooltip>
      <Menu anchorEl={uploadMenu} open={uploadMenu !== null} onClose={() => setUploadMenu(null)}>
        <MenuItem onClick={fromMenu(actions.uploadFiles)}>{t('Files')}</MenuItem>
        <MenuItem onClick={fromMenu(actions.uploadFolder)}>{t('Folder')}</MenuItem>
        <MenuItem disabled={!view.profileId} onClick={fromMenu(actions.importUrls)}>
          {t('Import from URLs')}
        </MenuItem>
        <MenuItem disabled={!view.profileId} onClick={fromMenu(actions.syncFolder)}>
          {t('Sync local folder...')}
        </MenuItem>
      </Menu>
    </Box>
  );
}
