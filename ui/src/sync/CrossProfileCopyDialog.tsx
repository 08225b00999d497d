import { Alert, Box, Button, CircularProgress, Typography } from '@mui/material';
import { useEffect, useState } from 'react';
import { operationsApi } from '../ipc/api';
import { errorText } from '../ipc/host';
import type { CopyItem } from '../ipc/records';
import { counted, useT } from '../i18n/translate';
import { BaseDialog } from '../common/dialogs';
import { toast } from '../common/toasts';
import { useLatestRequest } from '../common/useLatestRequest';
import { useProfileStore } from '../common/stores/profiles';
import { useTransferStore } from '../common/stores/transfers';
import { DialogStatus } from '../common/BusyLine';
import type { BucketDialogProps } from '../common/dialogProps';

const LISTED_ITEMS = 5;

export interface CrossProfileCopyDialogProps extends BucketDialogProps {
  /** In-app clipboard entries, all of one source profile other than the destination. */
  items: CopyItem[];
  region: string;
  /** The folder on view: empty or ending in "/". */
  prefix: string;
  /** The active profile, which receives the copies. */
  destinationProfileId: string;
}

/** Queues copies of items copied under another profile into the folder on view. */
export function CrossProfileCopyDialog({ open, onClose, items, bucket, region, prefix, destinationProfileId }: CrossProfileCopyDialogProps) {
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const requests = useLatestRequest();

  useEffect(() => {
    if (!open) return;
    setRunning(false);
    setError(null);
    return requests.stale;
  }, [open, requests]);

  const source = profiles.find((p) => p.id === items[0]?.profileId);
  const destination = profiles.find((p) => p.id === destinationProfileId);
  const missing = !source || !destination;

  const copy = async () => {
    if (running || missing) return;
    const id = requests.next();
    setRunning(true);
    setError(null);
    try {
      const count = await operationsApi.copyBetweenProfiles(items, bucket, region, prefix, destinationProfileId);
      if (!requests.isLatest(id)) return;
      void useTransferStore.getState().refreshJobs();
      if (count === 0) toast.success(t('The selected folders contain no objects. Nothing was queued.'));
      else toast.success(t(counted(count, '{count} copy queued. View progress in Uploads.', '{count} copies queued. View progress in Uploads.'), { count }));
      onClose();
    } catch (failure) {
      if (requests.isLatest(id)) setError(errorText(failure));
    } finally {
      if (requests.isLatest(id)) setRunning(false);
    }
  };

  const rest = items.length - LISTED_ITEMS;
  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      closeDisabled={running}
      title={t('Copy between profiles')}
      actions={
        <>
          <Button onClick={onClose} disabled={running}>
            {t('Cancel')}
          </Button>
          <Button
            variant="contained"
            disabled={running || missing}
            onClick={() => void copy()}
            startIcon={running ? <CircularProgress size={14} color="inherit" /> : null}
          >
            {t('Copy to destination')}
          </Button>
        </>
      }
    >
      <Typography sx={{ wordBreak: 'break-all' }}>{t('From: {name}', { name: source?.name ?? t('Source profile unavailable') })}</Typography>
      <Typography sx={{ wordBreak: 'break-all', mb: 1.5 }}>
        {t('To: {name} / s3://{bucket}/{prefix}', { name: destination?.name ?? t('Destination profile unavailable'), bucket, prefix })}
      </Typography>
      {missing ? (
        <Alert severity="error" sx={{ mb: 1.5 }}>
          {t('A profile is no longer available. Close this dialog and copy the items again.')}
        </Alert>
      ) : null}
      <Typography sx={{ fontWeight: 600 }}>
        {t(counted(items.length, '{count} selected item. Folders include their contents.', '{count} selected items. Folders include their contents.'), {
          count: items.length,
        })}
      </Typography>
      <Box component="ul" sx={{ my: 1, pl: 3 }}>
        {items.slice(0, LISTED_ITEMS).map((item) => (
          <Typography component="li" variant="body2" key={`${item.bucket}/${item.key}`} sx={{ wordBreak: 'break-all' }}>
            {`s3://${item.bucket}/${item.key}`}
          </Typography>
        ))}
      </Box>
      {rest > 0 ? (
        <Typography variant="body2" sx={{ mb: 1 }}>
          {t(counted(rest, 'And {count} more selected item.', 'And {count} more selected items.'), { count: rest })}
        </Typography>
      ) : null}
      <DialogStatus
        busy={running ? t('Checking source objects and queueing copies. Large selections can take a few minutes.') : null}
        error={error}
      />
      <Alert severity="info" sx={{ mb: 1 }}>
        {t(
          "Source objects stay unchanged. Existing destination objects will fail safely without replacement. Copies use this computer's connection and temporary disk space. S3 request and transfer charges may apply.",
        )}
      </Alert>
      <Typography variant="body2" color="text.secondary" sx={{ mb: 1 }}>
        {t('Copies contents and content metadata only, not tags, permissions, version history or retention settings. Destination defaults control encryption and storage class.')}
      </Typography>
      <Typography variant="caption" color="text.secondary">
        {t('Up to 10,000 objects per batch. Progress in Uploads includes both download and upload bytes. Cancel queued or running copies there; completed copies remain.')}
      </Typography>
    </BaseDialog>
  );
}
