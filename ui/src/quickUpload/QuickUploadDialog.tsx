/**
 * The quick-upload dialog: files sent from the file manager or a launch wait in the back end as
 * requests until the user picks a destination here, a pinned one or another bucket and folder.
 * It shows the first request while any exists.
 */
import FolderIcon from '@mui/icons-material/Folder';
import InsertDriveFileIcon from '@mui/icons-material/InsertDriveFile';
import PushPinIcon from '@mui/icons-material/PushPin';
import {
  Alert,
  Box,
  Breadcrumbs,
  Button,
  Checkbox,
  CircularProgress,
  FormControlLabel,
  Link,
  List,
  ListItemButton,
  ListItemIcon,
  ListItemText,
  MenuItem,
  Radio,
  RadioGroup,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { BaseDialog } from '../common/dialogs';
import { useProfileStore } from '../common/stores/profiles';
import { MONO_FONT } from '../common/theme';
import { toast } from '../common/toasts';
import { useLatestRequest } from '../common/useLatestRequest';
import { counted, t, useT } from '../i18n/translate';
import { PINNED_DESTINATIONS_EVENT, QUICK_UPLOAD_QUEUED_EVENT, QUICK_UPLOAD_REQUEST_EVENT } from '../ipc/commands';
import { errorText, listen } from '../ipc/host';
import type { PinnedDestination, QuickUploadQueued, QuickUploadRequest } from '../ipc/records';
import { quickUploadApi } from './api';
import {
  ITEMS_SHOWN,
  addFolder,
  baseName,
  destinationLabel,
  destinationOf,
  folderLevels,
  initialChoice,
  initialProfile,
  usablePins,
  type Choice,
} from './rules';

function queuedToast(count: number, bucket: string, prefix: string) {
  toast.success(t(counted(count, '{count} file queued', '{count} files queued'), { count }), `s3://${bucket}/${prefix}`);
}

function RequestSummary({ request }: { request: QuickUploadRequest }) {
  const t = useT();
  const parts = [
    request.files > 0 ? t(counted(request.files, '{count} file', '{count} files'), { count: request.files }) : null,
    request.folders > 0 ? t(counted(request.folders, '{count} folder', '{count} folders'), { count: request.folders }) : null,
  ].filter((part): part is string => part !== null);
  const summary = parts.length === 2 ? t('{files} and {folders}', { files: parts[0], folders: parts[1] }) : (parts[0] ?? '');
  const rest = request.items.length - ITEMS_SHOWN;
  return (
    <Box>
      <Typography sx={{ fontWeight: 600, mb: 0.5 }}>{summary}</Typography>
      <List dense disablePadding sx={{ maxHeight: 160, overflow: 'auto' }}>
        {request.items.slice(0, ITEMS_SHOWN).map((item) => (
          <Box key={item.path} title={item.path} sx={{ display: 'flex', alignItems: 'center', gap: 1, py: 0.25 }}>
            {item.is_dir ? <FolderIcon fontSize="small" color="primary" /> : <InsertDriveFileIcon fontSize="small" color="action" />}
            <Typography variant="body2" noWrap>
              {baseName(item.path)}
            </Typography>
          </Box>
        ))}
      </List>
      {rest > 0 ? (
        <Typography variant="body2" color="text.secondary">
          {t('and {count} more', { count: rest })}
        </Typography>
      ) : null}
    </Box>
  );
}

export function QuickUploadDialog() {
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const activeProfileId = useProfileStore((s) => s.activeProfileId);
  const [requests, setRequests] = useState<QuickUploadRequest[]>([]);
  const [pins, setPins] = useState<PinnedDestination[]>([]);
  const [choice, setChoice] = useState<Choice>({ kind: 'custom' });
  const [profileId, setProfileId] = useState<string | null>(null);
  const [buckets, setBuckets] = useState<string[]>([]);
  const [bucket, setBucket] = useState<string | null>(null);
  const [prefix, setPrefix] = useState('');
  const [folders, setFolders] = useState<string[]>([]);
  const [newFolder, setNewFolder] = useState('');
  const [pin, setPin] = useState(true);
  const [loadingBuckets, setLoadingBuckets] = useState(false);
  const [loadingFolders, setLoadingFolders] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const bucketRequests = useLatestRequest();
  const folderRequests = useLatestRequest();

  const reloadRequests = useCallback(() => {
    quickUploadApi.listRequests().then(setRequests, (failure: unknown) => {
      console.warn('Upload requests unavailable:', errorText(failure));
    });
  }, []);

  useEffect(() => {
    reloadRequests();
    quickUploadApi.listPins().then(setPins, (failure: unknown) => {
      console.warn('Pinned destinations unavailable:', errorText(failure));
    });
    const stops = [
      listen<QuickUploadRequest>(QUICK_UPLOAD_REQUEST_EVENT, reloadRequests),
      listen<PinnedDestination[]>(PINNED_DESTINATIONS_EVENT, setPins),
      listen<QuickUploadQueued>(QUICK_UPLOAD_QUEUED_EVENT, (queued) => queuedToast(queued.count, queued.bucket, queued.prefix)),
    ];
    return () => stops.forEach((stop) => stop());
  }, [reloadRequests]);

  const request = requests[0] ?? null;
  const requestId = request?.request_id ?? null;
  const usable = useMemo(() => usablePins(pins, profiles), [pins, profiles]);

  // A new request at the front starts with the first usable pin and a known profile.
  useEffect(() => {
    if (!requestId || profiles.length === 0) return;
    setError(null);
    setNewFolder('');
    setChoice(initialChoice(pins, profiles));
    setProfileId((current) => initialProfile(current, activeProfileId, profiles));
    // Only a new request resets the choice; pins and profiles changing under it do not.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [requestId, profiles.length > 0]);

  // The pin chosen may disappear (unpinned, or its profile deleted).
  useEffect(() => {
    if (choice.kind === 'pin' && !usable.some((p) => p.id === choice.id)) setChoice(initialChoice(pins, profiles));
  }, [choice, usable, pins, profiles]);

  useEffect(() => {
    const id = bucketRequests.next();
    setBuckets([]);
    setPrefix('');
    if (!profileId) {
      setBucket(null);
      return;
    }
    setLoadingBuckets(true);
    quickUploadApi.listBuckets(profileId).then(
      (names) => {
        if (!bucketRequests.isLatest(id)) return;
        setBuckets(names);
        setBucket((current) => (current && names.includes(current) ? current : (names[0] ?? null)));
        setLoadingBuckets(false);
      },
      (failure: unknown) => {
        if (!bucketRequests.isLatest(id)) return;
        setBucket(null);
        setError(t('Could not list buckets: {error}', { error: errorText(failure) }));
        setLoadingBuckets(false);
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [profileId]);

  useEffect(() => {
    const id = folderRequests.next();
    setFolders([]);
    if (!profileId || !bucket) {
      setLoadingFolders(false);
      return;
    }
    setLoadingFolders(true);
    quickUploadApi.listFolders(profileId, bucket, prefix).then(
      (answer) => {
        if (!folderRequests.isLatest(id)) return;
        setFolders(answer);
        setLoadingFolders(false);
      },
      (failure: unknown) => {
        if (!folderRequests.isLatest(id)) return;
        setError(t('Could not list folders: {error}', { error: errorText(failure) }));
        setLoadingFolders(false);
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [profileId, bucket, prefix]);

  const destination = destinationOf(choice, usable, { profileId, bucket, prefix, pin });

  const next = () => setRequests((list) => list.filter((r) => r.request_id !== requestId));

  const cancel = () => {
    if (!requestId || submitting) return;
    quickUploadApi.cancel(requestId).catch(() => {});
    next();
  };

  const upload = async () => {
    if (!requestId || !destination) return;
    setSubmitting(true);
    setError(null);
    try {
      const count = await quickUploadApi.submit(
        requestId,
        destination.profileId,
        destination.bucket,
        destination.prefix,
        destination.pin,
      );
      queuedToast(count, destination.bucket, destination.prefix);
      next();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSubmitting(false);
    }
  };

  const addNewFolder = () => {
    const added = addFolder(prefix, newFolder);
    if (added === null) return;
    setPrefix(added);
    setNewFolder('');
  };

  if (!request) return null;
  const profileName = (id: string) => profiles.find((p) => p.id === id)?.name ?? t('Removed profile');

  return (
    <BaseDialog
      open
      onClose={cancel}
      closeDisabled={submitting}
      title={t('Upload with Ambervault')}
      actions={
        <>
          {requests.length > 1 ? (
            <Typography variant="body2" color="text.secondary" sx={{ mr: 'auto', pl: 1 }}>
              {t('{count} more waiting', { count: requests.length - 1 })}
            </Typography>
          ) : null}
          <Button onClick={cancel} disabled={submitting}>
            {t('Cancel')}
          </Button>
          <Button
            variant="contained"
            onClick={() => void upload()}
            disabled={!destination || submitting}
            startIcon={submitting ? <CircularProgress size={16} color="inherit" /> : undefined}
          >
            {t('Upload')}
          </Button>
        </>
      }
    >
      <Stack spacing={2}>
        <RequestSummary request={request} />
        {usable.length > 0 ? (
          <Box>
            <Typography variant="subtitle2">{t('Pinned destinations')}</Typography>
            <RadioGroup
              value={choice.kind === 'pin' ? choice.id : 'custom'}
              onChange={(_, value) => setChoice(value === 'custom' ? { kind: 'custom' } : { kind: 'pin', id: value })}
            >
              {usable.map((p) => (
                <FormControlLabel
                  key={p.id}
                  value={p.id}
                  control={<Radio size="small" />}
                  label={
                    <Box sx={{ display: 'flex', alignItems: 'center', gap: 0.5 }}>
                      <PushPinIcon fontSize="inherit" color="action" />
                      {destinationLabel(profileName(p.profile_id), p.bucket, p.prefix)}
                    </Box>
                  }
                />
              ))}
              <FormControlLabel value="custom" control={<Radio size="small" />} label={t('Another destination')} />
            </RadioGroup>
          </Box>
        ) : null}
        {choice.kind === 'custom' ? (
          profiles.length === 0 ? (
            <Alert severity="info">{t('Add a profile first, then try again.')}</Alert>
          ) : (
            <Stack spacing={1.5}>
              <TextField
                select
                size="small"
                label={t('Profile')}
                value={profileId ?? ''}
                onChange={(event) => setProfileId(event.target.value)}
              >
                {[...profiles]
                  .sort((a, b) => a.name.localeCompare(b.name))
                  .map((p) => (
                    <MenuItem key={p.id} value={p.id}>
                      {p.name}
                    </MenuItem>
                  ))}
              </TextField>
              <TextField
                select
                size="small"
                label={t('Bucket')}
                value={bucket ?? ''}
                disabled={loadingBuckets || buckets.length === 0}
                helperText={!loadingBuckets && buckets.length === 0 ? t('No buckets in this profile') : undefined}
                onChange={(event) => {
                  setBucket(event.target.value);
                  setPrefix('');
                }}
              >
                {buckets.map((name) => (
                  <MenuItem key={name} value={name}>
                    {name}
                  </MenuItem>
                ))}
              </TextField>
              {bucket ? (
                <Box>
                  <Typography variant="subtitle2">{t('Folder')}</Typography>
                  <Breadcrumbs sx={{ fontSize: 14, my: 0.5 }}>
                    <Link component="button" type="button" onClick={() => setPrefix('')}>
                      {bucket}
                    </Link>
                    {folderLevels(prefix).map((level) => (
                      <Link key={level.prefix} component="button" type="button" onClick={() => setPrefix(level.prefix)}>
                        {level.name}
                      </Link>
                    ))}
                  </Breadcrumbs>
                  <Box sx={{ border: 1, borderColor: 'divider', borderRadius: 1, maxHeight: 180, overflow: 'auto' }}>
                    {loadingFolders ? (
                      <Box sx={{ display: 'flex', justifyContent: 'center', py: 2 }}>
                        <CircularProgress size={20} />
                      </Box>
                    ) : folders.length === 0 ? (
                      <Typography variant="body2" color="text.secondary" sx={{ p: 1.5 }}>
                        {t('No sub-folders. Files go here.')}
                      </Typography>
                    ) : (
                      <List dense disablePadding>
                        {folders.map((folder) => (
                          <ListItemButton key={folder} onClick={() => setPrefix(folder)}>
                            <ListItemIcon sx={{ minWidth: 32 }}>
                              <FolderIcon fontSize="small" color="primary" />
                            </ListItemIcon>
                            <ListItemText primary={baseName(folder)} />
                          </ListItemButton>
                        ))}
                      </List>
                    )}
                  </Box>
                  <Stack direction="row" spacing={1} sx={{ mt: 1 }}>
                    <TextField
                      size="small"
                      fullWidth
                      label={t('New folder')}
                      value={newFolder}
                      onChange={(event) => setNewFolder(event.target.value)}
                      onKeyDown={(event) => {
                        if (event.key === 'Enter') {
                          event.preventDefault();
                          addNewFolder();
                        }
                      }}
                    />
                    <Button onClick={addNewFolder} disabled={newFolder.trim() === ''}>
                      {t('Add')}
                    </Button>
                  </Stack>
                  <FormControlLabel
                    control={<Checkbox checked={pin} onChange={(event) => setPin(event.target.checked)} />}
                    label={t('Pin this destination to the right-click menu')}
                  />
                </Box>
              ) : null}
            </Stack>
          )
        ) : null}
        {destination ? (
          <Typography sx={{ fontFamily: MONO_FONT, fontSize: 13 }} data-testid="quick-upload-destination">
            {`s3://${destination.bucket}/${destination.prefix}`}
          </Typography>
        ) : null}
        {error ? <Alert severity="error">{error}</Alert> : null}
      </Stack>
    </BaseDialog>
  );
}
