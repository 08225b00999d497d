/** Creating and deleting a bucket of the project. */
import { Alert, LinearProgress, TextField, Typography } from '@mui/material';
import { useRef, useState } from 'react';
import { storageApi } from '../common/cloudAccount/cloudApi';
import { AmbrelError } from '../common/cloudAccount/errors';
import { useAmbrelStore } from '../common/cloudAccount/store';
import { toast } from '../common/toasts';
import { t as translate, useT } from '../i18n/translate';
import { ActionDialog } from '../common/dialogs';
import { ambrelMessage, bucketNameProblem, errorReason, isNoSession, suggestedBucketPrefix } from './rules';

interface CreateProps {
  project: string;
  organization: string;
  onClose(): void;
  /** The bucket list must be read again; the named bucket is the new one. */
  onCreated(name: string): void;
}

export function CreateBucketDialog({ project, organization, onClose, onCreated }: CreateProps) {
  const t = useT();
  const [name, setName] = useState('');
  const [left, setLeft] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const problem = bucketNameProblem(name);
  const showProblem = problem !== null && (left || name !== '');

  const done = (created: string) => {
    useAmbrelStore.getState().forgetAccess();
    onCreated(created);
    onClose();
  };

  const create = async () => {
    if (problem || busy) return;
    setBusy(true);
    setError(null);
    try {
      const bucket = await storageApi.createBucket(project, name);
      const created = bucket.name || name;
      toast.success(translate('Bucket {name} created.', { name: created }));
      done(created);
    } catch (failure) {
      setBusy(false);
      // A lost session has signed the user out already.
      if (isNoSession(failure)) return;
      if (!(failure instanceof AmbrelError)) {
        setError(ambrelMessage(failure));
        return;
      }
      const reason = errorReason(failure);
      if (failure.status === 409 && reason === 'BUCKET_EXISTS') {
        done(name);
        return;
      }
      if (failure.status === 409 && ['OBJECT_STORAGE_NOT_ENABLED', 'OBJECT_STORAGE_SUSPENDED'].includes(failure.code)) {
        toast.error(ambrelMessage(failure));
        onClose();
        return;
      }
      if (failure.status === 403) {
        setError(t('You do not have permission to create buckets.'));
        void useAmbrelStore.getState().loadProjects();
        return;
      }
      if (failure.status === 400) {
        setError(failure.message && failure.message !== failure.code ? failure.message : t('This name is not accepted. Choose another.'));
        field.current?.focus();
        return;
      }
      setError(ambrelMessage(failure));
      if (reason === 'BUCKET_NAME_TAKEN') field.current?.focus();
    }
  };

  return (
    <ActionDialog
      title={t('Create a bucket')}
      busy={busy}
      actionLabel={t('Create')}
      actionDisabled={problem !== null}
      onAction={() => void create()}
      onClose={onClose}
    >
      <form
        data-component="CreateBucketDialog"
        onSubmit={(event) => {
          event.preventDefault();
          void create();
        }}
      >
        <TextField
          inputRef={field}
          autoFocus
          fullWidth
          label={t('Name of the bucket')}
          placeholder={suggestedBucketPrefix(organization)}
          value={name}
          onChange={(event) => setName(event.target.value.toLowerCase().slice(0, 63))}
          onBlur={() => setLeft(true)}
          error={showProblem}
          helperText={
            showProblem && problem
              ? t(problem)
              : t('Shared across the whole system. Start with your organisation name, for example acme-invoices.')
          }
          slotProps={{ htmlInput: { maxLength: 63, autoCapitalize: 'none', autoCorrect: 'off', spellCheck: false } }}
        />
        <Typography variant="body2" color="text.secondary" sx={{ mt: 1 }}>
          {t('A new bucket is private.')}
        </Typography>
        {error ? (
          <Alert severity="error" sx={{ mt: 1.5 }}>
            {error}
          </Alert>
        ) : null}
      </form>
    </ActionDialog>
  );
}

interface DeleteProps {
  project: string;
  bucket: string;
  onClose(): void;
  onDeleted(): void;
}

export function DeleteBucketDialog({ project, bucket, onClose, onDeleted }: DeleteProps) {
  const t = useT();
  const [typed, setTyped] = useState('');
  const [emptying, setEmptying] = useState(false);
  const [busy, setBusy] = useState(false);
  const [deleted, setDeleted] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);

  const finish = () => {
    useAmbrelStore.getState().forgetAccess();
    onDeleted();
    toast.success(translate('Bucket {name} deleted.', { name: bucket }));
    onClose();
  };

  const fail = (failure: unknown) => {
    if (isNoSession(failure)) return;
    if (failure instanceof AmbrelError && failure.status === 403) setError(t('You do not have permission to delete this bucket.'));
    else setError(ambrelMessage(failure));
  };

  const deleteBucket = async (): Promise<boolean> => {
    try {
      await storageApi.deleteBucket(project, bucket);
    } catch (failure) {
      if (failure instanceof AmbrelError && failure.status === 404) return true;
      if (failure instanceof AmbrelError && failure.status === 409 && errorReason(failure) === 'BUCKET_NOT_EMPTY') {
        setEmptying(true);
        return false;
      }
      throw failure;
    }
    return true;
  };

  const empty = async (): Promise<boolean> => {
    let total = 0;
    let failed = 0;
    let startAfter: string | undefined;
    setDeleted(0);
    do {
      const answer = await storageApi.deleteAll(project, bucket, startAfter);
      total += answer.succeeded ?? 0;
      failed += (answer.errors ?? []).length;
      setDeleted(total);
      startAfter = answer.nextStartAfter || undefined;
    } while (startAfter);
    if (failed > 0) {
      setError(t('{count} files could not be deleted. Try again.', { count: failed }));
      return false;
    }
    return true;
  };

  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      if (emptying ? (await empty()) && (await deleteBucket()) : await deleteBucket()) finish();
    } catch (failure) {
      fail(failure);
    } finally {
      setBusy(false);
    }
  };

  return (
    <ActionDialog
      title={t('Delete bucket "{name}"?', { name: bucket })}
      busy={busy}
      actionLabel={emptying ? t('Empty and delete') : t('Delete')}
      actionDisabled={typed !== bucket}
      destructive
      onAction={() => void run()}
      onClose={onClose}
    >
      <div data-component="DeleteBucketDialog">
        <Typography sx={{ mb: 2 }}>{t('The bucket is removed for good. Its name may be taken by someone else afterwards.')}</Typography>
        <TextField
          fullWidth
          autoFocus
          label={t('Type the name of the bucket to confirm')}
          helperText={bucket}
          value={typed}
          disabled={busy}
          onChange={(event) => setTyped(event.target.value)}
          slotProps={{ htmlInput: { autoCapitalize: 'none', autoCorrect: 'off', spellCheck: false } }}
        />
        {emptying ? (
          <Alert severity="warning" sx={{ mt: 1.5 }}>
            {t('The bucket still holds files. Empty and delete removes every file and folder inside it first. This cannot be undone.')}
          </Alert>
        ) : null}
        {busy && deleted !== null ? (
          <>
            <Typography variant="body2" sx={{ mt: 1.5 }}>
              {t('Deleted {count} files', { count: deleted })}
            </Typography>
            <LinearProgress sx={{ mt: 0.5 }} />
          </>
        ) : null}
        {error ? (
          <Alert severity="error" sx={{ mt: 1.5 }}>
            {error}
          </Alert>
        ) : null}
      </div>
    </ActionDialog>
  );
}
