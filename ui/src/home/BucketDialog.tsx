/** Creating and deleting a bucket, and editing its policy; each for the profile it was opened under. */
import { Alert, Box, Button, TextField, Typography } from '@mui/material';
import { useEffect, useState } from 'react';
import { msg, useT } from '../i18n/translate';
import { bucketApi } from '../ipc/api';
import { errorText } from '../ipc/host';
import { BaseDialog } from '../common/dialogs';
import { toast } from '../common/toasts';

export type BucketDialogRequest =
  | { kind: 'create'; profileId: string; region: string }
  | { kind: 'delete' | 'policy'; profileId: string; bucket: string; region: string | null };

export const INVALID_POLICY_MESSAGE = msg('Enter a valid JSON policy object.');

/** A blank text removes the policy; anything else must be a JSON object. */
export function policyProblem(text: string): string | null {
  if (!text.trim()) return null;
  try {
    const parsed: unknown = JSON.parse(text);
    return parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) ? null : INVALID_POLICY_MESSAGE;
  } catch {
    return INVALID_POLICY_MESSAGE;
  }
}

export function BucketDialog({ request, onClose }: { request: BucketDialogRequest; onClose(): void }) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [region, setRegion] = useState(request.kind === 'create' ? request.region : '');
  const [confirmation, setConfirmation] = useState('');
  const [policy, setPolicy] = useState('');
  const [storedPolicy, setStoredPolicy] = useState<string | null>(null);
  const [policyState, setPolicyState] = useState<'loading' | 'ready' | 'failed'>('loading');

  useEffect(() => {
    if (request.kind !== 'policy') return;
    let current = true;
    bucketApi
      .getBucketPolicy(request.bucket, request.region, request.profileId)
      .then((answer) => {
        if (!current) return;
        setStoredPolicy(answer);
        setPolicy(answer ?? '');
        setPolicyState('ready');
      })
      .catch((failure: unknown) => {
        if (!current) return;
        setError(errorText(failure));
        setPolicyState('failed');
      });
    return () => {
      current = false;
    };
  }, [request]);

  const run = async (work: () => Promise<string>) => {
    setBusy(true);
    setError(null);
    try {
      toast.success(await work());
      onClose();
    } catch (failure) {
      setError(t(errorText(failure)));
      setBusy(false);
    }
  };

  let title: string;
  let action: string;
  let enabled: boolean;
  let submit: () => Promise<string>;
  let body;
  if (request.kind === 'create') {
    title = t('Create bucket');
    action = t('Create');
    enabled = name.trim() !== '' && region.trim() !== '';
    submit = async () => {
      await bucketApi.createBucket(name.trim(), region.trim(), request.profileId);
      return t('Created bucket {name}', { name: name.trim() });
    };
    body = (
      <>
        <TextField autoFocus fullWidth margin="dense" label={t('Bucket name')} value={name} onChange={(e) => setName(e.target.value)} helperText={t('Use 3 to 63 lowercase letters, numbers, dots or hyphens.')} />
        <TextField fullWidth margin="dense" label={t('Region')} value={region} onChange={(e) => setRegion(e.target.value)} />
        <Typography variant="body2" color="text.secondary" sx={{ mt: 1 }}>
          {t("The bucket is created with your provider's default access settings. Some providers require bucket creation through their own console.")}
        </Typography>
      </>
    );
  } else {
    const bucket = request.bucket;
    const confirmField = (
      <TextField fullWidth margin="dense" label={t('Type the bucket name to confirm')} value={confirmation} onChange={(e) => setConfirmation(e.target.value)} />
    );
    if (request.kind === 'delete') {
      title = t('Delete bucket');
      action = t('Delete');
      enabled = confirmation === bucket;
      submit = async () => {
        await bucketApi.deleteBucket(bucket, request.region, confirmation, request.profileId);
        return t('Deleted bucket {name}', { name: bucket });
      };
      body = (
        <>
          <Typography sx={{ fontWeight: 700, wordBreak: 'break-all' }}>{bucket}</Typography>
          <Alert severity="warning" sx={{ my: 1 }}>
            {t('Only empty buckets can be deleted. Remove all objects, versions and delete markers first. Deletion cannot be undone.')}
          </Alert>
          {confirmField}
        </>
      );
    } else {
      const blank = !policy.trim();
      title = t('Bucket policy');
      action = blank ? t('Remove policy') : t('Save policy');
      enabled = policyState === 'ready' && confirmation === bucket;
      submit = async () => {
        const problem = policyProblem(policy);
        if (problem) throw new Error(problem);
        await bucketApi.putBucketPolicy(bucket, request.region, blank ? null : policy, storedPolicy, request.profileId);
        return blank ? t('Bucket policy removed') : t('Bucket policy saved');
      };
      body = (
        <>
          <Typography variant="body2" color="text.secondary" sx={{ mb: 1 }}>
            {t('Changing a policy changes access to this bucket. Clear the policy field to remove the current policy. Avoid editing it elsewhere while saving; your provider cannot atomically reject simultaneous policy changes.')}
          </Typography>
          {policyState === 'loading' ? <Typography>{t('Loading policy...')}</Typography> : null}
          <TextField
            fullWidth
            multiline
            minRows={8}
            maxRows={20}
            margin="dense"
            label={t('Policy JSON')}
            value={policy}
            disabled={policyState !== 'ready'}
            onChange={(e) => setPolicy(e.target.value)}
            slotProps={{ htmlInput: { spellCheck: false, style: { fontFamily: 'monospace', fontSize: 13 } } }}
          />
          {confirmField}
        </>
      );
    }
  }

  return (
    <BaseDialog
      open
      onClose={onClose}
      closeDisabled={busy}
      title={title}
      actions={
        <>
          <Button onClick={onClose} disabled={busy}>
            {t('Cancel')}
          </Button>
          <Button variant="contained" color={request.kind === 'delete' ? 'error' : 'primary'} disabled={!enabled || busy} onClick={() => void run(submit)}>
            {busy ? t('Working...') : action}
          </Button>
        </>
      }
    >
      {error ? (
        <Alert severity="error" sx={{ mb: 1, wordBreak: 'break-word' }}>
          {error}
        </Alert>
      ) : null}
      {/* Enter in a one-line field acts as the dialog's button. */}
      <Box
        component="form"
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          if (enabled && !busy) void run(submit);
        }}
      >
        {body}
        <button type="submit" hidden />
      </Box>
    </BaseDialog>
  );
}
