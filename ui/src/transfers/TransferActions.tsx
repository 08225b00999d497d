import CloseIcon from '@mui/icons-material/Close';
import LinkIcon from '@mui/icons-material/Link';
import OpenInNewIcon from '@mui/icons-material/FolderOpen';
import ReplayIcon from '@mui/icons-material/Replay';
import DeleteOutlineIcon from '@mui/icons-material/DeleteOutlineOutlined';
import { IconButton, Tooltip } from '@mui/material';
import { useState } from 'react';
import { useNavigate } from 'react-router';
import { useT } from '../i18n/translate';
import { copyToClipboard } from '../ipc/client';
import { transferApi } from '../ipc/api';
import { errorText } from '../ipc/host';
import type { TransferJob } from '../ipc/records';
import { useAppStore } from '../common/stores/app';
import { useProfileStore } from '../common/stores/profiles';
import { ConfirmDialog } from '../common/dialogs';
import { toast } from '../common/toasts';
import { endpointLink, folderOf, lastPart } from '../common/format';
import { failedOnTakenName, isActive, isFailed } from '../common/transferStatus';
import { findClashes, ReplaceDialog, takenVersions, versionsOf, type UploadClash } from '../common/uploadClash';
import { useTransferStore } from '../common/stores/transfers';

type Size = 'small' | 'medium';

/** A confirmation whose action runs once at a time; its failure stays in the dialog. */
function useConfirmedAction(action: () => Promise<void>, failureText: (error: string) => string) {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const confirm = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await action();
      setOpen(false);
    } catch (failure) {
      setError(failureText(errorText(failure)));
    } finally {
      setBusy(false);
    }
  };
  return {
    show: () => {
      setError(null);
      setOpen(true);
    },
    dialog: {
      open,
      isLoading: busy,
      error,
      onConfirm: () => void confirm(),
      onCancel: () => !busy && setOpen(false),
    },
  };
}

export function CancelTransferButton({ job, size = 'small' }: { job: TransferJob; size?: Size }) {
  const t = useT();
  const upload = job.transfer_type === 'Upload';
  const { show, dialog } = useConfirmedAction(
    async () => {
      // Only a job that is still active is cancelled.
      const current = useTransferStore.getState().jobsMap[job.id];
      if (current && isActive(current.status)) await useTransferStore.getState().cancelJob(job.id);
    },
    (error) =>
      upload ? t('Could not cancel the upload. {error}', { error }) : t('Could not cancel the download. {error}', { error }),
  );
  if (!isActive(job.status)) return null;
  return (
    <>
      <Tooltip title={t('Cancel')}>
        <IconButton
          size={size}
          aria-label={upload ? t('Cancel upload') : t('Cancel download')}
          onClick={(event) => {
            event.stopPropagation();
            show();
          }}
        >
          <CloseIcon fontSize="small" />
        </IconButton>
      </Tooltip>
      <ConfirmDialog
        {...dialog}
        title={upload ? t('Cancel upload?') : t('Cancel download?')}
        message={
          upload
            ? t('Stop uploading "{name}"? You can retry it later.', { name: job.key })
            : t('Stop downloading "{name}"? You can retry it later.', { name: job.key })
        }
        confirmLabel={upload ? t('Cancel upload') : t('Cancel download')}
        cancelLabel={t('Keep transferring')}
        isDestructive
      />
    </>
  );
}

/**
 * Retries the transfer; an upload refused because its name is taken (or the version it was let
 * replace changed) asks first whether it may replace the version there now.
 */
export function RetryTransferButton({ job, size = 'small' }: { job: TransferJob; size?: Size }) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState<UploadClash | null>(null);
  const retryable = isFailed(job.status) || job.status === 'Cancelled';
  const retry = async (replaceEtag: string | null) => {
    setBusy(true);
    try {
      await useTransferStore.getState().retryJob(job.id, replaceEtag);
    } catch (failure) {
      toast.error(t('Could not retry transfer'), errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  // The version the question is about; with none there the retry needs no answer. A look-up that
  // fails is shown in the question, not taken for a free name.
  const ask = async () => {
    setBusy(true);
    const found = await takenVersions([job.key], (key) => transferApi.readTakenVersions(job.bucket, job.bucket_region, key, false));
    setBusy(false);
    const clash = findClashes([job.key], [], found);
    if (clash) setAsking(clash);
    else void retry(null);
  };
  return (
    <>
      <Tooltip title={t('Retry')}>
        <span>
          <IconButton
            size={size}
            disabled={!retryable || busy}
            aria-label={job.transfer_type === 'Upload' ? t('Retry upload') : t('Retry')}
            onClick={(event) => {
              event.stopPropagation();
              if (failedOnTakenName(job)) void ask();
              else void retry(null);
            }}
          >
            <ReplayIcon fontSize="small" />
          </IconButton>
        </span>
      </Tooltip>
      {asking ? (
        <ReplaceDialog
          clash={asking}
          onCancel={() => setAsking(null)}
          onChoice={({ replacing }) => {
            setAsking(null);
            void retry(versionsOf(asking.versions, replacing)[job.key] ?? null);
          }}
        />
      ) : null}
    </>
  );
}

/** Where an upload went: open it in its bucket, or copy its link. */
export function DestinationActions({ job, folder, size = 'small' }: { job: TransferJob; folder?: string; size?: Size }) {
  const t = useT();
  const navigate = useNavigate();
  const profiles = useProfileStore((s) => s.profiles);
  const activeId = useProfileStore((s) => s.activeProfileId);
  const profile = profiles.find((p) => p.id === job.profile_id);
  const targetFolder = folder ?? folderOf(job.key);
  const key = folder === undefined ? job.key : undefined;
  const name = key ? lastPart(key) : targetFolder || job.bucket;
  const isActiveProfile = job.profile_id === activeId;
  const openTip = isActiveProfile
    ? t('Open in bucket')
    : profile
      ? t('Uploaded with {name}. Switch to that connection to open it.', { name: profile.name })
      : t('The connection used for this upload no longer exists');
  const open = () => {
    const region = job.bucket_region || useAppStore.getState().discoveredRegions[job.bucket] || 'us-east-1';
    const query = new URLSearchParams({ name: job.bucket, region });
    if (targetFolder) query.set('prefix', targetFolder);
    if (key) query.set('select', key);
    void navigate(`/bucket?${query.toString()}`);
  };
  const copy = () => {
    if (!profile) {
      toast.error(t('Failed to copy link'));
      return;
    }
    const link = endpointLink(profile, job.bucket, key ?? targetFolder);
    copyToClipboard(link).then(
      () => toast.success(t('Copied: {path}', { path: link })),
      (failure: unknown) => toast.error(t('Failed to copy link'), errorText(failure)),
    );
  };
  return (
    <>
      <Tooltip title={openTip}>
        <span>
          <IconButton size={size} disabled={!isActiveProfile} aria-label={t('Open {name} in bucket', { name })} onClick={(e) => { e.stopPropagation(); open(); }}>
            <OpenInNewIcon fontSize="small" />
          </IconButton>
        </span>
      </Tooltip>
      <Tooltip title={t('Copy link')}>
        <IconButton size={size} aria-label={t('Copy link of {name}', { name })} onClick={(e) => { e.stopPropagation(); copy(); }}>
          <LinkIcon fontSize="small" />
        </IconButton>
      </Tooltip>
    </>
  );
}

export function RemoveImportButton({ job }: { job: TransferJob }) {
  const t = useT();
  const { show, dialog } = useConfirmedAction(
    () => useTransferStore.getState().removeJob(job.id),
    (error) => error,
  );
  return (
    <>
      <Tooltip title={t('Remove from list')}>
        <IconButton size="small" aria-label={t('Remove import from list')} onClick={show}>
          <DeleteOutlineIcon fontSize="small" />
        </IconButton>
      </Tooltip>
      <ConfirmDialog
        {...dialog}
        title={t('Remove transfer from list?')}
        message={t('This removes the history entry only. The file in S3 will not be deleted.')}
        confirmLabel={t('Remove from list')}
        isDestructive
      />
    </>
  );
}
