/** The two dialogs that ask for a name: a new folder, and renaming an object or folder. */
import { TextField } from '@mui/material';
import { useState } from 'react';
import { useT } from '../i18n/translate';
import { operationsApi } from '../ipc/api';
import { errorText } from '../ipc/host';
import { ActionDialog } from '../common/dialogs';
import { toast } from '../common/toasts';
import type { FolderView } from './actions';
import { hasSlash, parentPrefix } from './paths';
import { nameOf, type Row } from './rows';

interface NameDialogProps {
  title: string;
  label: string;
  value: string;
  onChange(value: string): void;
  slashError: string;
  busy: boolean;
  valid: boolean;
  submitLabel: string;
  onSubmit(): void;
  onClose(): void;
}

/** A dialog with one name field that may not hold slashes; Enter submits. */
function NameDialog(props: NameDialogProps) {
  const slash = hasSlash(props.value);
  const submit = () => {
    if (props.valid && !props.busy) props.onSubmit();
  };
  return (
    <ActionDialog
      title={props.title}
      busy={props.busy}
      actionLabel={props.submitLabel}
      actionDisabled={!props.valid}
      onAction={submit}
      onClose={props.onClose}
    >
      <TextField
        autoFocus
        fullWidth
        margin="dense"
        label={props.label}
        value={props.value}
        error={slash}
        helperText={slash ? props.slashError : ' '}
        onChange={(event) => props.onChange(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter') submit();
        }}
      />
    </ActionDialog>
  );
}

export function NewFolderDialog({ view, onClose, onCreated }: { view: FolderView; onClose(): void; onCreated(): void }) {
  const t = useT();
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const cleaned = name.trim().replace(/^\/+|\/+$/g, '');
  const valid = name.trim() !== '' && !hasSlash(name) && cleaned !== '';
  const submit = async () => {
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
    <NameDialog
      title={t('Create New Folder')}
      label={t('Folder Name')}
      value={name}
      onChange={setName}
      slashError={t('Folder names cannot contain slashes')}
      busy={busy}
      valid={valid}
      submitLabel={busy ? t('Creating...') : t('Create')}
      onSubmit={() => void submit()}
      onClose={onClose}
    />
  );
}

export function RenameDialog({ view, row, onClose }: { view: FolderView; row: Row; onClose(): void }) {
  const t = useT();
  const [name, setName] = useState(nameOf(row.key));
  const [busy, setBusy] = useState(false);
  const valid = name.trim() !== '' && !hasSlash(name);
  const submit = async () => {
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
    <NameDialog
      title={t('Rename')}
      label={t('New Name')}
      value={name}
      onChange={setName}
      slashError={t('Names cannot contain slashes')}
      busy={busy}
      valid={valid}
      submitLabel={t('Rename')}
      onSubmit={() => void submit()}
      onClose={onClose}
    />
  );
}
