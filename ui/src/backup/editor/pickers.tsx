/** The folder pickers of the backup screens: a bucket folder, a connection folder, a folder on this computer. */
import FolderIcon from '@mui/icons-material/Folder';
import {
  Alert,
  Box,
  Breadcrumbs,
  Button,
  Chip,
  CircularProgress,
  Link,
  List,
  ListItemButton,
  ListItemIcon,
  ListItemText,
  MenuItem,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useState } from 'react';
import { destinationApi, syncJobsApi } from '../../ipc/api';
import { errorText, hostFunctions } from '../../ipc/host';
import { useT } from '../../i18n/translate';
import { connectionPath, joinPath } from '../../common/backup/labels';
import { useProfileDialogStore } from '../../common/profileDialog';
import { useProfileStore } from '../../common/stores/profiles';
import { useLatestRequest } from '../../common/useLatestRequest';
import { newFolderName } from './editorRules';

export interface StorageValue {
  profile_id: string;
  bucket: string;
  prefix: string;
}

function NewFolderRow({ onAdd, disabled }: { onAdd(name: string): void; disabled?: boolean }) {
  const t = useT();
  const [name, setName] = useState('');
  const accepted = newFolderName(name);
  const add = () => {
    if (accepted === null) return;
    onAdd(accepted);
    setName('');
  };
  return (
    <Stack direction="row" spacing={1} sx={{ mt: 1 }}>
      <TextField
        size="small"
        label={t('New folder')}
        value={name}
        disabled={disabled}
        onChange={(event) => setName(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            add();
          }
        }}
      />
      <Button onClick={add} disabled={disabled || accepted === null}>
        {t('Add')}
      </Button>
    </Stack>
  );
}

function FolderList({ names, onOpen, empty }: { names: string[]; onOpen(name: string): void; empty: string }) {
  if (names.length === 0)
    return (
      <Typography color="text.secondary" variant="body2" sx={{ py: 1 }}>
        {empty}
      </Typography>
    );
  return (
    <List dense sx={{ maxHeight: 200, overflow: 'auto', border: 1, borderColor: 'divider', borderRadius: 1 }}>
      {names.map((name) => (
        <ListItemButton key={name} onClick={() => onOpen(name)}>
          <ListItemIcon sx={{ minWidth: 32 }}>
            <FolderIcon fontSize="small" />
          </ListItemIcon>
          <ListItemText primary={name} />
        </ListItemButton>
      ))}
    </List>
  );
}

/** A folder of a bucket of any unlocked storage profile. */
export function AmbrelFolderPicker(props: {
  value: StorageValue;
  onChange(value: StorageValue): void;
  allowNewFolders?: boolean;
  emptyText?: string;
}) {
  const { value, onChange, allowNewFolders = true } = props;
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const locked = useProfileStore((s) => s.lockedProfileIds);
  const showProfileDialog = useProfileDialogStore((s) => s.show);
  const usable = profiles.filter((p) => !locked.includes(p.id));
  const [buckets, setBuckets] = useState<{ profile: string; names: string[]; error: string | null } | null>(null);
  const [folders, setFolders] = useState<{ key: string; names: string[] } | null>(null);
  const bucketRequests = useLatestRequest();
  const folderRequests = useLatestRequest();

  useEffect(() => {
    if (!value.profile_id) return;
    const id = bucketRequests.next();
    destinationApi
      .listBuckets(value.profile_id)
      .then((names) => {
        if (bucketRequests.isLatest(id)) setBuckets({ profile: value.profile_id, names, error: null });
      })
      .catch((failure) => {
        if (bucketRequests.isLatest(id)) setBuckets({ profile: value.profile_id, names: [], error: errorText(failure) });
      });
    return bucketRequests.stale;
  }, [value.profile_id, bucketRequests]);

  const loadedBuckets = buckets?.profile === value.profile_id ? buckets : null;
  useEffect(() => {
    if (loadedBuckets && !value.bucket && loadedBuckets.names[0]) onChange({ ...value, bucket: loadedBuckets.names[0] });
  }, [loadedBuckets, value, onChange]);

  const bucketKnown = !!loadedBuckets?.names.includes(value.bucket);
  const folderKey = `${value.profile_id}\n${value.bucket}\n${value.prefix}`;
  useEffect(() => {
    if (!bucketKnown) return;
    const id = folderRequests.next();
    destinationApi
      .listFolders(value.profile_id, value.bucket, value.prefix)
      .then((names) => {
        if (folderRequests.isLatest(id)) setFolders({ key: folderKey, names: names.filter((n) => !n.endsWith('.ambrel-archive/')) });
      })
      .catch(() => {
        if (folderRequests.isLatest(id)) setFolders({ key: folderKey, names: [] });
      });
    return folderRequests.stale;
  }, [bucketKnown, folderKey, value.profile_id, value.bucket, value.prefix, folderRequests]);

  if (usable.length === 0)
    return (
      <Box>
        <Typography color="text.secondary" sx={{ mb: 1 }}>
          {t('Connect an object storage account to back up to it.')}
        </Typography>
        <Button variant="outlined" onClick={() => showProfileDialog()}>
          {t('Connect with S3 keys')}
        </Button>
      </Box>
    );

  const segments = value.prefix.split('/').filter(Boolean);
  const shownFolders = folders?.key === folderKey ? folders.names : null;
  return (
    <Stack spacing={1.5}>
      <Stack direction="row" spacing={1}>
        <TextField
          select
          size="small"
          label={t('Storage profile')}
          value={usable.some((p) => p.id === value.profile_id) ? value.profile_id : ''}
          onChange={(event) => onChange({ profile_id: event.target.value, bucket: '', prefix: '' })}
          sx={{ minWidth: 180 }}
        >
          {usable.map((p) => (
            <MenuItem key={p.id} value={p.id}>
              {p.name}
            </MenuItem>
          ))}
        </TextField>
        <TextField
          select
          size="small"
          label={t('Bucket')}
          value={bucketKnown ? value.bucket : ''}
          onChange={(event) => onChange({ ...value, bucket: event.target.value, prefix: '' })}
          helperText={
            loadedBuckets?.error
              ? t('Could not list buckets: {error}', { error: loadedBuckets.error })
              : !loadedBuckets && value.profile_id
                ? t('Loading…')
                : loadedBuckets && loadedBuckets.names.length === 0
                  ? t('No buckets')
                  : undefined
          }
          error={!!loadedBuckets?.error}
          sx={{ minWidth: 200 }}
        >
          {(loadedBuckets?.names ?? []).map((name) => (
            <MenuItem key={name} value={name}>
              {name}
            </MenuItem>
          ))}
        </TextField>
      </Stack>
      {bucketKnown ? (
        <Box>
          <Breadcrumbs separator="/" sx={{ mb: 1 }}>
            <Link component="button" type="button" onClick={() => onChange({ ...value, prefix: '' })}>
              {value.bucket}
            </Link>
            {segments.map((segment, index) => (
              <Link
                key={index}
                component="button"
                type="button"
                onClick={() => onChange({ ...value, prefix: `${segments.slice(0, index + 1).join('/')}/` })}
              >
                {segment}
              </Link>
            ))}
          </Breadcrumbs>
          {shownFolders === null ? (
            <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
              <CircularProgress size={16} />
              <Typography variant="body2">{t('Loading folders…')}</Typography>
            </Stack>
          ) : (
            <FolderList
              names={shownFolders.map((prefix) => prefix.replace(/\/$/, '').split('/').pop() ?? prefix)}
              onOpen={(name) => onChange({ ...value, prefix: `${value.prefix}${name}/` })}
              empty={props.emptyText ?? t('No folders here. The job uses this location, or add a folder.')}
            />
          )}
          {allowNewFolders ? <NewFolderRow onAdd={(name) => onChange({ ...value, prefix: `${value.prefix}${name}/` })} /> : null}
        </Box>
      ) : null}
    </Stack>
  );
}

/** A folder of a saved connection. */
export function ConnectionFolderPicker(props: {
  connectionId: string;
  path: string;
  sftp: boolean;
  onChange(path: string): void;
  allowNewFolders?: boolean;
}) {
  const { connectionId, path, sftp, onChange, allowNewFolders = true } = props;
  const t = useT();
  const [listing, setListing] = useState<{ key: string; names: string[]; error: string | null } | null>(null);
  const [typed, setTyped] = useState('');
  const requests = useLatestRequest();
  const key = `${connectionId}\n${path}`;

  useEffect(() => {
    if (!connectionId) return;
    const id = requests.next();
    syncJobsApi
      .listFolders(connectionId, path)
      .then((names) => {
        if (requests.isLatest(id)) setListing({ key, names, error: null });
      })
      .catch((failure) => {
        if (requests.isLatest(id)) setListing({ key, names: [], error: errorText(failure) });
      });
    return requests.stale;
  }, [connectionId, path, key, requests]);

  const absolute = path.startsWith('/');
  const segments = path.split('/').filter(Boolean);
  const current = listing?.key === key ? listing : null;
  const goTo = connectionPath(typed, sftp);
  const root = absolute ? '/' : sftp ? '~' : t('Top level');
  const upTo = (index: number) => `${absolute ? '/' : ''}${segments.slice(0, index + 1).join('/')}`;
  return (
    <Stack spacing={1}>
      {sftp ? (
        <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
          <Typography variant="body2">{t('Browse from')}</Typography>
          <Chip label={t('Home folder (~)')} size="small" color={!absolute ? 'primary' : 'default'} onClick={() => onChange('')} />
          <Chip label={t('Root of the server (/)')} size="small" color={absolute ? 'primary' : 'default'} onClick={() => onChange('/')} />
        </Stack>
      ) : null}
      <Breadcrumbs separator={sftp ? '›' : '/'}>
        <Link component="button" type="button" onClick={() => onChange(absolute ? '/' : '')}>
          {root}
        </Link>
        {segments.map((segment, index) => (
          <Link key={index} component="button" type="button" onClick={() => onChange(upTo(index))}>
            {segment}
          </Link>
        ))}
      </Breadcrumbs>
      {!current ? (
        <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
          <CircularProgress size={16} />
          <Typography variant="body2">{t('Loading folders…')}</Typography>
        </Stack>
      ) : current.error ? (
        <Alert severity="error">{current.error}</Alert>
      ) : (
        <FolderList names={current.names} onOpen={(name) => onChange(joinPath(path, name))} empty={t('No folders here.')} />
      )}
      <Stack direction="row" spacing={1}>
        <TextField
          size="small"
          fullWidth
          placeholder={sftp ? t('Path, such as ~/media or /data/media') : t('Path, such as share/folder')}
          value={typed}
          onChange={(event) => setTyped(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && typed.trim() && goTo !== null) {
              event.preventDefault();
              onChange(goTo);
              setTyped('');
            }
          }}
        />
        <Button
          disabled={!typed.trim() || goTo === null}
          onClick={() => {
            if (goTo !== null) onChange(goTo);
            setTyped('');
          }}
        >
          {t('Open')}
        </Button>
      </Stack>
      {allowNewFolders ? <NewFolderRow disabled={!!current?.error} onAdd={(name) => onChange(joinPath(path, name))} /> : null}
    </Stack>
  );
}

/** A folder of this computer, chosen in the shell's folder dialog. */
export function LocalFolderPicker(props: { path: string; title: string; hint?: string; onChange(path: string): void }) {
  const t = useT();
  const [error, setError] = useState<string | null>(null);
  const choose = async () => {
    setError(null);
    try {
      const open = hostFunctions()?.open;
      if (!open) throw new Error(t('This feature requires the desktop application.'));
      const chosen = await open({ directory: true, multiple: false, title: props.title });
      if (typeof chosen === 'string') props.onChange(chosen);
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  return (
    <Box>
      <Stack direction="row" spacing={1.5} sx={{ alignItems: 'center' }}>
        <Button variant="outlined" onClick={() => void choose()}>
          {t('Choose folder')}
        </Button>
        <Typography sx={{ wordBreak: 'break-all' }} color={props.path ? 'text.primary' : 'text.secondary'}>
          {props.path || t('No folder chosen')}
        </Typography>
      </Stack>
      <Typography variant="caption" color="text.secondary" component="p" sx={{ mt: 0.5 }}>
        {props.hint ??
          t(
            'Any drive works: internal, USB, external or a mounted NAS share. If the drive is not connected when the job runs, the run is skipped, never treated as an empty folder.',
          )}
      </Typography>
      {error ? (
        <Alert severity="error" sx={{ mt: 1 }}>
          {error}
        </Alert>
      ) : null}
    </Box>
  );
}
