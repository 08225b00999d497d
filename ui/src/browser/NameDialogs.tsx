/** The two dialogs that ask for a name: a new folder, and renaming an object or folder. */
import { Button, CircularProgress, TextField } from '@mui/material';
import { useState } from 'react';
import { useT } from '../i18n/translate';
import { operationsApi } from '../ipc/api';
import { errorText } from '../ipc/host';
import { BaseDialog } from '../shell/dialogs';
import { toast } from '../shell/toasts';
import type { FolderView } from './actions';
import { hasSlash, parentPrefix } from './paths';
import { nameOf, type Row } from './rows';

interface NameFieldProps {
  label: string;
  value: string;
  onChange(value: string): void;
  slashError: string;
  onSubmit(): void;
}

function NameField({ label, value, onChange, slashError, onSubmit }: NameFieldProps) {
  const slash = hasSlash(value);
  return (
    <TextField
      autoFocus
      fullWidth
      margin="dense"
      label={label}
      value={value}
      error={slash}
      helperText={slash ? slashError : ' '}
      onChange={(event) => onChange(event.target.value)}
      onKeyDown={(event) => {
        if (event.key === 'Enter') onSubmit();
      }}
    />
  );
}

export function NewFolderDialog({ view, onClose, onCreated }: { view: FolderView; onClose(): void; onCreated(): void }) {
  const t = useT();
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const cleaned = name.trim().replace(/^\/+|\/+$/g, '');
  const valid = name.trim() !== '' && !hasSlash(name) && cleaned !== '';
  const submit = async () => {
    if (!valid || busy) return;
    setBusy(true);
    try {
      await operationsApi.putObject(view.bucket, view.region, `${view.prefix}${cleaned}/`);
      toast.success(t('Created folder {name}', { name: cleaned }));
      onCreated();
      onClose();
    } catch (error) {
      toast.error(t('Failed to create folder: {error}', { error: errorText(error) }));
      setBusy(false);
    }
  };
  return (
    <BaseDialog
      open
      onClose={onClose}
      closeDisabled={busy}
      title={t('Create New Folder')}
      actions={
        <>
          <Button onClick={onClose} disabled={busy}>
            {t('Cancel')}
          </Button>
          <Button variant="contained" disabled={!valid || busy} onClick={() => void submit()} startIcon={busy ? <CircularProgress size={14} color="inherit" /> : null}>
            {busy ? t('Creating...') : t('Create')}
          </Button>
        </>
      }
    >
      <NameField label={t('Folder Name')} value={name} onChange={setName} slashError={t('Folder names cannot contain slashes')} onSubmit={() => void submit()} />
    </BaseDialog>
  );
}

export function RenameDialog({ view, row, onClose }: { view: FolderView; row: Row; onClose(): void }) {
  const t = useT();
  const [name, setName] = useState(nameOf(row.key));
  const [busy, setBusy] = useState(false);
  const valid = name.trim() !== '' && !hasSlash(name);
  const submit = async () => {
    if (!valid || busy) return;
    const destination = `${parentPrefix(row.key)}${name.trim()}${row.isFolder ? '/' : ''}`;
    if (destination === row.key) {
      onClose();
      return;
    }
    setBusy(true);
    try {
      await operationsApi.moveObject(
        {
          sourceBucket: view.bucket,
          sourceRegion: view.region,
          sourceKey: row.key,
          destinationBucket: view.bucket,
          destinationRegion: view.region,
          destinationKey: destination,
        },
        view.profileId,
      );
      toast.success(t('Renamed successfully'));
      onClose();
    } catch (error) {
      toast.error(t('Rename failed: {error}', { error: errorText(error) }));
      setBusy(false);
    }
  };
  return (
    <BaseDialog
      open
      onClose={onClose}
      closeDisabled={busy}
      title={t('Rename')}
      actions={
        <>
          <Button onClick={onClose} disabled={busy}>
            {t('Cancel')}
          </Button>
          <Button variant="contained" disabled={!valid || busy} onClick={() => void submit()}>
            {t('Rename')}
          </Button>
        </>
      }
    >
      <NameField label={t('New Name')} value={name} onChange={setName} slashError={t('Names cannot contain slashes')} onSubmit={() => void submit()} />
    </BaseDialog>
  );
}
