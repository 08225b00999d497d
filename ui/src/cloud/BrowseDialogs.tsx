/** The folder browser's dialogs: new folder and deleting. */
import { Alert, Box, Button, CircularProgress, LinearProgress, TextField, Typography } from '@mui/material';
import { useState } from 'react';
import { storageApi } from '../common/cloudAccount/cloudApi';
import { ActionDialog, BaseDialog } from '../common/dialogs';
import { toast } from '../common/toasts';
import { counted, t as translate, useT } from '../i18n/translate';
import { ambrelMessage, baseName, folderName } from './rules';

interface Place {
  project: string;
  bucket: string;
  prefix: string;
}

export function NewFolderDialog({ place, onClose, onCreated }: { place: Place; onClose(): void; onCreated(): void }) {
  const t = useT();
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const blank = folderName(name) === '';
  const create = async () => {
    if (blank || busy) return;
    setBusy(true);
    setError(null);
    try {
      await storageApi.createFolder(place.project, place.bucket, `${place.prefix}${folderName(name)}/`);
      onClose();
      onCreated();
    } catch (failure) {
      setError(`${t('Could not create the folder')}: ${ambrelMessage(failure)}`);
      setBusy(false);
    }
  };
  return (
    <ActionDialog
      title={t('New folder')}
      busy={busy}
      actionLabel={t('Create')}
      actionDisabled={blank}
      maxWidth="xs"
      onAction={() => void create()}
      onClose={onClose}
    >
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void create();
        }}
      >
        <TextField autoFocus fullWidth label={t('Folder name')} value={name} onChange={(event) => setName(event.target.value)} />
      </form>
      {error ? (
        <Alert severity="error" sx={{ mt: 1.5 }}>
          {error}
        </Alert>
      ) : null}
    </ActionDialog>
  );
}

const KEY_BATCH = 1000;
const SHOWN_FAILURES = 50;

export function deleteTitle(files: string[], folders: string[]): string {
  if (folders.length > 0) return translate('Delete {files} files and {folders} folders?', { files: files.length, folders: folders.length });
  if (files.length === 1) return translate('Delete {name}?', { name: baseName(files[0] ?? '') });
  return translate('Delete {count} files?', { count: files.length });
}

interface Failure {
  key: string;
  message: string;
}

/** Deletes the files in batches, then empties each folder page by page; failures are kept key by key. */
export async function deleteObjects(
  place: Place,
  files: string[],
  folders: string[],
  onProgress: (deleted: number) => void,
): Promise<{ deleted: number; failures: Failure[] }> {
  const failures: Failure[] = [];
  let deleted = 0;
  const count = (answer: { succeeded?: number; errors?: Array<{ key?: string; code?: string; message?: string }> }) => {
    deleted += answer.succeeded ?? 0;
    for (const error of answer.errors ?? []) failures.push({ key: error.key ?? '', message: error.message || error.code || '' });
    onProgress(deleted);
  };
  try {
    for (let start = 0; start < files.length; start += KEY_BATCH)
      count(await storageApi.deleteKeys(place.project, place.bucket, files.slice(start, start + KEY_BATCH)));
    for (const folder of folders) {
      let startAfter = '';
      do {
        const answer = await storageApi.deletePrefix(place.project, place.bucket, folder, startAfter);
        count(answer);
        startAfter = answer.nextStartAfter ?? '';
      } while (startAfter);
    }
  } catch (failure) {
    failures.push({ key: '', message: ambrelMessage(failure) });
  }
  return { deleted, failures };
}

export function DeleteObjectsDialog(props: { place: Place; files: string[]; folders: string[]; onClose(): void; onDone(): void }) {
  const t = useT();
  const { place, files, folders } = props;
  const [busy, setBusy] = useState(false);
  const [deleted, setDeleted] = useState(0);
  const [failures, setFailures] = useState<Failure[] | null>(null);
  const run = async () => {
    setBusy(true);
    const { deleted: total, failures: found } = await deleteObjects(place, files, folders, setDeleted);
    setBusy(false);
    props.onDone();
    if (found.length === 0) {
      toast.success(translate(counted(total, 'Deleted 1 file', 'Deleted {count} files'), { count: total }));
      props.onClose();
    } else setFailures(found);
  };
  return (
    <BaseDialog
      open
      onClose={props.onClose}
      closeDisabled={busy}
      title={deleteTitle(files, folders)}
      actions={
        failures ? (
          <Button onClick={props.onClose}>{t('Close')}</Button>
        ) : (
          <>
            <Button onClick={props.onClose} disabled={busy}>
              {t('Cancel')}
            </Button>
            <Button
              variant="contained"
              color="error"
              disabled={busy}
              onClick={() => void run()}
              startIcon={busy ? <CircularProgress size={14} color="inherit" /> : null}
            >
              {t('Delete')}
            </Button>
          </>
        )
      }
    >
      {folders.length > 0 ? <Typography>{t('Folders are deleted with everything inside them.')}</Typography> : null}
      <Typography>{t('This cannot be undone.')}</Typography>
      {busy ? (
        <Box sx={{ mt: 1.5 }}>
          <Typography variant="body2">{t('{count} deleted', { count: deleted })}</Typography>
          <LinearProgress />
        </Box>
      ) : null}
      {failures ? (
        <Alert severity="error" sx={{ mt: 1.5 }}>
          <Typography variant="body2" sx={{ mb: 0.5 }}>
            {t('{count} could not be deleted:', { count: failures.length })}
          </Typography>
          {failures.slice(0, SHOWN_FAILURES).map((failure, index) => (
            <Typography key={index} variant="body2">
              {failure.key || '—'}: {failure.message}
            </Typography>
          ))}
        </Alert>
      ) : null}
    </BaseDialog>
  );
}
