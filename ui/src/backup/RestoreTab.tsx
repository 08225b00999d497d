/** The restore tab and its dialogs: restore from object storage, encrypted restore, key files. */
import {
  Alert,
  Box,
  Button,
  Chip,
  FormControlLabel,
  List,
  ListItemButton,
  ListItemText,
  MenuItem,
  Paper,
  Radio,
  RadioGroup,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useState } from 'react';
import { syncJobsApi } from '../ipc/api';
import type { Connection, KeyFileSummary, Place, Repository, Snapshot } from '../ipc/backupRecords';
import { errorText, hostFunctions } from '../ipc/host';
import { useT } from '../i18n/translate';
import { formatTime, kindLabel, pastTime, placeKindLabel, placeLabel } from '../common/backup/labels';
import { BusyLine } from '../common/BusyLine';
import { formatSize } from '../common/format';
import { MONO_FONT } from '../common/theme';
import { toast } from '../common/toasts';
import { useProfileStore } from '../common/stores/profiles';
import { useLatestRequest } from '../common/useLatestRequest';
import { CallDialog } from './CallDialog';
import { useDialogCall } from './useDialogCall';
import { AmbrelFolderPicker, ConnectionFolderPicker, LocalFolderPicker, type StorageValue } from './editor/pickers';
import { isReadOnly } from './editor/editorRules';
import { keyFileName } from './pageRules';

/** Asks where to save a repository's key file and saves it there. */
export async function saveKeyFile(repository: Repository, translate: (text: string, values?: Record<string, string>) => string): Promise<boolean> {
  try {
    const save = hostFunctions()?.save;
    if (!save) throw new Error(translate('This feature requires the desktop application.'));
    const path = await save({
      title: translate('Save the key file of {name}', { name: repository.name }),
      defaultPath: keyFileName(repository.name),
      filters: [{ name: translate('Ambervault key file'), extensions: ['ambrelkey'] }],
    });
    if (!path) return false;
    await syncJobsApi.saveKeyFile(repository.id, path);
    toast.success(translate('Key file saved. Keep it offline, apart from this computer.'));
    return true;
  } catch (failure) {
    toast.error(errorText(failure));
    return false;
  }
}

function formatLabel(format: string, plainFolderNames: boolean | undefined, t: (text: string) => string): string {
  if (plainFolderNames) return t('Encrypted database dumps');
  return format === 'files' ? t('Encrypted files') : t('Encrypted snapshots');
}

const localInput = (date: Date) => {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}`;
};

export function StorageRestoreDialog(props: { open: boolean; connections: Connection[]; onClose(): void; onStarted(): void }) {
  const t = useT();
  const [from, setFrom] = useState<StorageValue>({ profile_id: '', bucket: '', prefix: '' });
  const [pointInTime, setPointInTime] = useState(false);
  const [at, setAt] = useState('');
  const [place, setPlace] = useState('local');
  const [path, setPath] = useState('');
  const { busy, error, run, reset } = useDialogCall();
  const { open } = props;
  useEffect(() => {
    if (!open) return;
    reset();
    setFrom({ profile_id: useProfileStore.getState().activeProfileId ?? '', bucket: '', prefix: '' });
    setPointInTime(false);
    setAt(localInput(new Date(Date.now() - 86_400_000)));
    setPlace('local');
    setPath('');
  }, [open, reset]);
  const usable = props.connections.filter((c) => !isReadOnly(c));
  const connection = usable.find((c) => c.id === place);
  const ready = !!from.bucket && (place !== 'local' || !!path) && (!pointInTime || !!at) && (place === 'local' || !!connection);
  const start = () => {
    const target: Place = place === 'local' ? { kind: 'local', path } : { kind: 'connection', connection_id: place, path };
    const request = { ...from, at: pointInTime ? new Date(at).toISOString() : null, target };
    void run(() => syncJobsApi.restore(request), props.onStarted);
  };
  return (
    <CallDialog
      open={open}
      onClose={props.onClose}
      busy={busy}
      error={error}
      maxWidth="md"
      title={t('Restore or download from object storage')}
      intro={t(
        'Copies a folder from object storage to any drive of this computer (for example a USB drive to take away) or to a server, OneDrive or Google Drive. Files it would overwrite there are first moved to the .ambrel-archive folder.',
      )}
      action={{ label: t('Start'), busyLabel: t('Starting…'), disabled: !ready, onClick: start }}
    >
        <Box>
          <Typography variant="subtitle2" sx={{ mb: 1 }}>
            {t('From object storage')}
          </Typography>
          <AmbrelFolderPicker
            value={from}
            onChange={setFrom}
            allowNewFolders={false}
            emptyText={t('No subfolders. The whole folder shown above is copied.')}
          />
        </Box>
        <Box>
          <Typography variant="subtitle2">{t('Which files')}</Typography>
          <RadioGroup value={pointInTime ? 'at' : 'current'} onChange={(event) => setPointInTime(event.target.value === 'at')}>
            <FormControlLabel value="current" control={<Radio />} label={t('The current files')} />
            <FormControlLabel value="at" control={<Radio />} label={t('The files as they were at a point in time (before ransomware or a mistake)')} />
          </RadioGroup>
          {pointInTime ? (
            <Stack spacing={1}>
              <TextField
                size="small"
                type="datetime-local"
                label={t('Point in time')}
                value={at}
                onChange={(event) => setAt(event.target.value)}
                slotProps={{ inputLabel: { shrink: true } }}
                sx={{ maxWidth: 260 }}
              />
              <Typography variant="body2" color="text.secondary">
                {t('Needs versioning on the bucket. Files deleted later are brought back; newer changes are left out.')}
              </Typography>
            </Stack>
          ) : null}
        </Box>
        <Box>
          <Typography variant="subtitle2" sx={{ mb: 1 }}>
            {t('To')}
          </Typography>
          <TextField
            select
            size="small"
            label={t('Place')}
            value={place}
            onChange={(event) => {
              setPlace(event.target.value);
              setPath('');
            }}
            sx={{ minWidth: 280, mb: 1.5 }}
          >
            <MenuItem value="local">{t('Folder on this computer')}</MenuItem>
            {usable.map((c) => (
              <MenuItem key={c.id} value={c.id}>
                {`${c.name} · ${kindLabel(c.kind)}`}
              </MenuItem>
            ))}
          </TextField>
          {place === 'local' ? (
            <LocalFolderPicker
              path={path}
              title={t('Choose where to put the files')}
              hint={t('Any drive works: internal, USB, external or a mounted NAS share.')}
              onChange={setPath}
            />
          ) : connection ? (
            <ConnectionFolderPicker connectionId={connection.id} path={path} sftp={connection.kind.type === 'sftp'} onChange={setPath} />
          ) : null}
        </Box>
    </CallDialog>
  );
}

function snapshotLines(entry: Snapshot, files: boolean, t: (text: string, values?: Record<string, string | number>) => string): string[] {
  const time = formatTime(Date.parse(entry.time) / 1000);
  const summary = entry.summary
    ? `${t('{count} files', { count: entry.summary.total_files_processed })} · ${formatSize(entry.summary.total_bytes_processed)}`
    : null;
  if (files) {
    const head = entry.id === '' ? t('The whole folder, as it is now') : entry.id.startsWith('.ambrel-archive/') ? t('Files replaced or deleted at {time}', { time }) : `${time} · ${entry.id}/`;
    return [head, ...(summary ? [summary] : [])];
  }
  return [`${time} · ${entry.short_id}`, [entry.hostname, entry.paths.join(', '), summary].filter(Boolean).join(' · ')];
}

export function EncryptedRestoreDialog(props: {
  open: boolean;
  repositories: Repository[];
  presetId: string | null;
  connections: Connection[];
  onClose(): void;
  onStarted(): void;
}) {
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const usable = props.repositories.filter((r) => r.has_key);
  const [repositoryId, setRepositoryId] = useState('');
  const [entries, setEntries] = useState<{ id: string; list: Snapshot[] | null; error: string | null } | null>(null);
  const [entryIndex, setEntryIndex] = useState(0);
  const [target, setTarget] = useState('');
  const { busy, error, setError, run, reset } = useDialogCall();
  const requests = useLatestRequest();
  const { open, presetId } = props;
  const firstUsable = usable[0]?.id ?? '';
  useEffect(() => {
    if (!open) return;
    setRepositoryId(presetId ?? firstUsable);
    setTarget('');
    reset();
  }, [open, presetId, firstUsable, reset]);
  useEffect(() => {
    if (!open || !repositoryId) return;
    const id = requests.next();
    setEntries({ id: repositoryId, list: null, error: null });
    setEntryIndex(0);
    syncJobsApi
      .listSnapshots(repositoryId)
      .then((list) => {
        if (requests.isLatest(id)) setEntries({ id: repositoryId, list, error: null });
      })
      .catch((failure) => {
        if (requests.isLatest(id)) setEntries({ id: repositoryId, list: [], error: errorText(failure) });
      });
    return requests.stale;
  }, [open, repositoryId, requests]);
  const repository = usable.find((r) => r.id === repositoryId);
  const files = repository?.format === 'files';
  const list = entries?.id === repositoryId ? entries.list : null;
  const entry = list?.[entryIndex];
  const ready = !!repository && !!entry && !!target;
  const restore = () => {
    if (!repository || !entry) return;
    const request = {
      repository_id: repository.id,
      snapshot_id: entry.id,
      root: !files && entry.paths.length === 1 ? (entry.paths[0] ?? null) : null,
      target,
    };
    void run(() => syncJobsApi.restoreSnapshot(request), props.onStarted);
  };
  return (
    <CallDialog
      open={open}
      onClose={props.onClose}
      busy={busy}
      error={error}
      maxWidth="md"
      title={t('Restore an encrypted backup')}
      action={{ label: t('Restore'), busyLabel: t('Starting…'), disabled: !ready, onClick: restore }}
    >
      {usable.length === 0 ? (
        <Typography>{t('No encrypted backup can be opened on this computer. Import its key file first.')}</Typography>
      ) : (
        <Stack spacing={2}>
          <TextField select size="small" label={t('Encrypted backup')} value={repositoryId} onChange={(event) => setRepositoryId(event.target.value)}>
            {usable.map((r) => (
              <MenuItem key={r.id} value={r.id}>
                {`${r.name} · ${placeLabel(r.place, props.connections, profiles)}`}
              </MenuItem>
            ))}
          </TextField>
          <Typography variant="body2">
            {files
              ? t('Choose a version: its files are decrypted, checked and written into an empty folder on this computer.')
              : t('Choose a snapshot: the folder as it was at that time is decrypted, verified and written into an empty folder on this computer.')}
          </Typography>
          <Box>
            <Typography variant="subtitle2">{files ? t('Version') : t('Snapshot')}</Typography>
            {!list && !entries?.error ? <BusyLine text={t('Loading…')} /> : null}
            {entries?.error && entries.id === repositoryId ? <Alert severity="error">{entries.error}</Alert> : null}
            {list && list.length === 0 && !entries?.error ? (
              <Typography color="text.secondary">{files ? t('No finished run yet.') : t('No snapshots yet.')}</Typography>
            ) : null}
            {list && list.length ? (
              <List dense sx={{ maxHeight: 240, overflow: 'auto', border: 1, borderColor: 'divider', borderRadius: 1 }}>
                {list.map((item, index) => {
                  const [primary, secondary] = snapshotLines(item, files, t);
                  return (
                    <ListItemButton key={`${item.id}-${index}`} selected={index === entryIndex} onClick={() => setEntryIndex(index)}>
                      <ListItemText primary={primary} secondary={secondary} />
                    </ListItemButton>
                  );
                })}
              </List>
            ) : null}
          </Box>
          <Box>
            <Typography variant="subtitle2" sx={{ mb: 1 }}>
              {t('To')}
            </Typography>
            <LocalFolderPicker
              path={target}
              title={t('Choose an empty folder')}
              hint={t('Choose an empty folder, on any drive. Nothing there is overwritten.')}
              onChange={(path) => {
                // A refusal was about the folder chosen before.
                setError(null);
                setTarget(path);
              }}
            />
          </Box>
        </Stack>
      )}
    </CallDialog>
  );
}

export function KeyImportDialog(props: { open: boolean; connections: Connection[]; onClose(): void; onImported(repository: Repository): void }) {
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const locked = useProfileStore((s) => s.lockedProfileIds);
  const [path, setPath] = useState<string | null>(null);
  const [summary, setSummary] = useState<KeyFileSummary | null>(null);
  const [profileId, setProfileId] = useState('');
  const [where, setWhere] = useState<'local' | 'connection'>('local');
  const [folder, setFolder] = useState('');
  const [connectionId, setConnectionId] = useState('');
  const { busy, error, setError, run, reset } = useDialogCall();
  const { open } = props;
  useEffect(() => {
    if (!open) return;
    reset();
    setPath(null);
    setSummary(null);
    setProfileId(useProfileStore.getState().activeProfileId ?? '');
    setWhere('local');
    setFolder('');
    setConnectionId('');
  }, [open, reset]);
  const files = summary?.format === 'files';
  const usable = props.connections.filter((c) => files || (c.kind.type !== 'onedrive' && c.kind.type !== 'google_drive'));
  const connection = usable.find((c) => c.id === connectionId);

  const choose = async () => {
    setError(null);
    try {
      const open = hostFunctions()?.open;
      if (!open) throw new Error(t('This feature requires the desktop application.'));
      const chosen = await open({ multiple: false, filters: [{ name: t('Ambervault key file'), extensions: ['ambrelkey'] }] });
      if (typeof chosen !== 'string') return;
      setPath(null);
      setSummary(null);
      const read = await syncJobsApi.readKeyFile(chosen);
      setPath(chosen);
      setSummary(read);
      const keyUsable = props.connections.filter((c) => read.format === 'files' || (c.kind.type !== 'onedrive' && c.kind.type !== 'google_drive'));
      if (read.kind === 'server' && keyUsable[0]) {
        setWhere('connection');
        setConnectionId(keyUsable[0].id);
      } else setWhere('local');
      setFolder(read.path);
    } catch (failure) {
      setPath(null);
      setSummary(null);
      setError(errorText(failure));
    }
  };

  let place: Place | null = null;
  if (summary?.kind === 'storage') place = profileId ? { kind: 'storage', profile_id: profileId, bucket: summary.bucket, prefix: summary.prefix } : null;
  else if (summary && where === 'local') place = folder ? { kind: 'local', path: folder } : null;
  else if (summary && connection) place = { kind: 'connection', connection_id: connection.id, path: folder };

  const importNow = () => {
    if (!path || !place) return;
    const chosen = place;
    void run(() => syncJobsApi.importKeyFile(path, chosen), props.onImported);
  };

  const details: Array<[string, string, boolean?]> = summary
    ? [
        [t('Backup'), `${summary.name} · ${formatLabel(summary.format, summary.plain_folder_names, t)}`],
        summary.kind === 'storage'
          ? [t('Bucket and folder'), `${summary.bucket}/${summary.prefix}`]
          : [t('Was in'), `${summary.server ? `${summary.server}: ` : ''}${summary.path}`],
        ...(summary.endpoint ? ([[t('Storage service'), summary.endpoint]] as Array<[string, string]>) : []),
        [t('Key fingerprint'), summary.fingerprint, true],
        [t('Saved'), formatTime(Date.parse(summary.created_at) / 1000 || null)],
      ]
    : [];

  return (
    <CallDialog
      open={open}
      onClose={props.onClose}
      busy={busy}
      error={error}
      title={t('Import a key file')}
      intro={t(
        'On a new or reinstalled computer, the key file (.ambrelkey) opens an encrypted backup so you can restore it. The file holds the decryption key only; choose where the backup is and how to reach it.',
      )}
      action={{ label: t('Open the backup'), busyLabel: t('Opening…'), disabled: !place, onClick: importNow }}
    >
        <Box>
          <Button variant="outlined" onClick={() => void choose()} disabled={busy}>
            {t('Choose key file…')}
          </Button>
        </Box>
        {summary ? (
          <Box component="dl" sx={{ m: 0, display: 'grid', gridTemplateColumns: 'max-content 1fr', columnGap: 2, rowGap: 0.5 }}>
            {details.map(([label, value, mono]) => (
              <Box key={label} sx={{ display: 'contents' }}>
                <Typography component="dt" color="text.secondary">
                  {label}
                </Typography>
                <Typography component="dd" sx={{ m: 0, wordBreak: 'break-all', fontFamily: mono ? MONO_FONT : undefined }}>
                  {value}
                </Typography>
              </Box>
            ))}
          </Box>
        ) : null}
        {summary?.kind === 'storage' ? (
          <TextField select size="small" label={t('Storage connection')} value={profileId} onChange={(event) => setProfileId(event.target.value)}>
            {profiles
              .filter((p) => !locked.includes(p.id))
              .map((p) => (
                <MenuItem key={p.id} value={p.id}>
                  {p.name}
                </MenuItem>
              ))}
          </TextField>
        ) : null}
        {summary && summary.kind !== 'storage' ? (
          <Stack spacing={1.5}>
            <Typography variant="subtitle2">{t('The backup is now')}</Typography>
            <RadioGroup value={where} onChange={(event) => setWhere(event.target.value as 'local' | 'connection')}>
              <FormControlLabel value="local" control={<Radio />} label={t('In a folder of this computer')} />
              <FormControlLabel value="connection" control={<Radio />} disabled={usable.length === 0} label={t('On a server connection')} />
            </RadioGroup>
            {where === 'local' ? (
              <LocalFolderPicker
                path={folder}
                title={t('Choose the folder of the encrypted backup')}
                hint={
                  files
                    ? t('The folder that holds the encrypted files (with its .ambrel-encrypted.json file), on a USB drive, for example.')
                    : t('The folder that holds the backup (with its config file and data folder), on a USB drive, for example.')
                }
                onChange={setFolder}
              />
            ) : (
              <>
                <TextField select size="small" label={t('Connection')} value={connection ? connectionId : ''} onChange={(event) => setConnectionId(event.target.value)}>
                  {usable.map((c) => (
                    <MenuItem key={c.id} value={c.id}>
                      {c.name}
                    </MenuItem>
                  ))}
                </TextField>
                {connection ? (
                  <ConnectionFolderPicker
                    connectionId={connection.id}
                    path={folder}
                    sftp={connection.kind.type === 'sftp'}
                    allowNewFolders={false}
                    onChange={setFolder}
                  />
                ) : null}
              </>
            )}
          </Stack>
        ) : null}
    </CallDialog>
  );
}

export function RestoreTab(props: {
  repositories: Repository[];
  connections: Connection[];
  now: number;
  onStorageRestore(): void;
  onEncryptedRestore(repositoryId: string | null): void;
  onImport(): void;
  onSaveKey(repository: Repository): void;
  onForget(repository: Repository): void;
}) {
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const anyKey = props.repositories.some((r) => r.has_key);
  const cards: Array<{ title: string; text: string; button: string; onClick(): void; disabled?: boolean }> = [
    {
      title: t('Files as they are'),
      text: t('Copy a folder from object storage, as it is now or as it was at a point in time, to any drive or connection.'),
      button: t('Restore or download'),
      onClick: props.onStorageRestore,
    },
    {
      title: t('Encrypted backups'),
      text: t('Pick a snapshot, or a version of encrypted files, and restore it, decrypted and checked, into an empty folder.'),
      button: t('Restore an encrypted backup'),
      onClick: () => props.onEncryptedRestore(null),
      disabled: !anyKey,
    },
    {
      title: t('On another computer'),
      text: t('Encrypted backups open only in Ambervault with their key file. Import the .ambrelkey file to restore on this computer.'),
      button: t('Import key file'),
      onClick: props.onImport,
    },
  ];
  return (
    <Stack spacing={3}>
      <Box sx={{ display: 'grid', gridTemplateColumns: { xs: '1fr', md: 'repeat(3, 1fr)' }, gap: 2 }}>
        {cards.map((card) => (
          <Paper key={card.title} variant="outlined" sx={{ p: 2, display: 'flex', flexDirection: 'column', gap: 1 }}>
            <Typography sx={{ fontWeight: 700 }}>{card.title}</Typography>
            <Typography variant="body2" color="text.secondary" sx={{ flex: 1 }}>
              {card.text}
            </Typography>
            <Box>
              <Button variant="outlined" disabled={card.disabled} onClick={card.onClick}>
                {card.button}
              </Button>
            </Box>
          </Paper>
        ))}
      </Box>
      <Box>
        <Typography variant="h6" sx={{ fontSize: '1rem', fontWeight: 700, mb: 1 }}>
          {t('Encrypted backups on this computer ({count})', { count: props.repositories.length })}
        </Typography>
        {props.repositories.length === 0 ? (
          <Typography color="text.secondary">{t('None yet. An encrypted plan creates its backup, and its key, on the first run.')}</Typography>
        ) : null}
        <Stack spacing={1.5}>
          {props.repositories.map((repository) => {
            const plans = repository.plans ?? [];
            return (
              <Paper key={repository.id} variant="outlined" sx={{ p: 1.5 }} data-repository={repository.id}>
                <Typography sx={{ fontWeight: 600, wordBreak: 'break-word' }}>{repository.name}</Typography>
                <Typography variant="body2" color="text.secondary" sx={{ wordBreak: 'break-all' }}>
                  {placeKindLabel(repository.place, props.connections)} · {placeLabel(repository.place, props.connections, profiles)}
                </Typography>
                <Typography variant="body2">
                  {t('Key fingerprint')}:{' '}
                  <Box component="span" sx={{ fontFamily: MONO_FONT }}>
                    {repository.fingerprint}
                  </Box>
                </Typography>
                <Stack direction="row" spacing={1} sx={{ my: 1, flexWrap: 'wrap' }} useFlexGap>
                  <Chip size="small" label={formatLabel(repository.format, repository.plain_folder_names, t)} />
                  {plans.map((name) => (
                    <Chip key={name} size="small" variant="outlined" label={name} />
                  ))}
                  {repository.imported ? <Chip size="small" label={t('Imported')} /> : null}
                </Stack>
                <Stack direction="row" spacing={1}>
                  <Button size="small" disabled={!repository.has_key} onClick={() => props.onSaveKey(repository)}>
                    {t('Save key file')}
                  </Button>
                  <Button size="small" disabled={!repository.has_key} onClick={() => props.onEncryptedRestore(repository.id)}>
                    {t('Restore')}
                  </Button>
                  <Button size="small" color="error" disabled={plans.length > 0} onClick={() => props.onForget(repository)}>
                    {t('Remove from this computer')}
                  </Button>
                </Stack>
                {!repository.has_key ? (
                  <Alert severity="error" sx={{ mt: 1 }}>
                    {t('The key is missing from this computer. Import the key file to open this backup.')}
                  </Alert>
                ) : !repository.key_saved_at ? (
                  <Alert severity="warning" sx={{ mt: 1 }}>
                    {t('The key file has not been saved yet. Save it and keep it offline: without it this backup cannot be restored on another computer.')}
                  </Alert>
                ) : (
                  <Typography variant="body2" color="text.secondary" sx={{ mt: 1 }}>
                    {t('Key file saved {when} ({time}).', {
                      when: pastTime(repository.key_saved_at, props.now),
                      time: formatTime(repository.key_saved_at),
                    })}
                  </Typography>
                )}
              </Paper>
            );
          })}
        </Stack>
      </Box>
    </Stack>
  );
}
