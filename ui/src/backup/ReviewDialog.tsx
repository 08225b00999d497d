/** The review of a destination stopped by the ransomware guard. */
import { Alert, Button, Checkbox, FormControlLabel, Stack, Typography } from '@mui/material';
import { useEffect, useState } from 'react';
import { syncJobsApi } from '../ipc/api';
import type { SyncJob, Target } from '../ipc/backupRecords';
import { useT } from '../i18n/translate';
import { formatTime, targetState } from '../common/backup/labels';
import { BaseDialog } from '../common/dialogs';
import { GuardReportView } from './parts';
import { useDialogCall } from './useDialogCall';

export function ReviewDialog(props: { plan: SyncJob | null; target: Target | null; onClose(): void; onApproved(): void }) {
  const t = useT();
  const { plan, target } = props;
  const [checked, setChecked] = useState(false);
  const { busy, error, run, reset } = useDialogCall();
  const open = !!plan && !!target;
  useEffect(() => {
    setChecked(false);
    reset();
  }, [plan?.id, target?.id, reset]);

  const blocked = plan && target ? targetState(plan, target.id).blocked : null;
  const encrypted = target?.engine === 'encrypted';
  const approve = () => {
    if (plan && target) void run(() => syncJobsApi.approveBlocked(plan.id, target.id), props.onApproved);
  };
  return (
    <BaseDialog
      open={open}
      onClose={props.onClose}
      closeDisabled={busy}
      maxWidth="md"
      title={t('Stopped: {name}', { name: plan?.spec.name ?? '' })}
      actions={
        blocked ? (
          <>
            <Button color="error" disabled={!checked || busy} onClick={approve}>
              {busy ? t('Starting…') : t('Continue with these changes')}
            </Button>
            <Button variant="contained" disabled={busy} onClick={props.onClose}>
              {t('Keep it stopped')}
            </Button>
          </>
        ) : null
      }
    >
      {blocked ? (
        <Stack spacing={2}>
          <Alert severity="error">
            {encrypted
              ? t(
                  'On {time} the ransomware guard flagged the changes in this snapshot. The snapshot was saved like any other, earlier snapshots are untouched, and removing old snapshots is paused.',
                  { time: formatTime(blocked.at) },
                )
              : t(
                  'On {time} the ransomware guard stopped this run before anything was written. The destination still holds the previous files.',
                  { time: formatTime(blocked.at) },
                )}
          </Alert>
          <GuardReportView report={blocked.report} />
          <Typography>
            {t(
              'If you or your team made these changes on purpose (for example, reorganised or re-exported many files), continue. If not, keep it stopped: check the computer or server for ransomware, disconnect it from the network, and restore the files from object storage as they were before (Restore or download).',
            )}
          </Typography>
          <Typography variant="body2" color="text.secondary">
            {encrypted
              ? t(
                  'Scheduled runs of this plan wait until you decide. Continuing runs the plan again and then removes snapshots past the retention policy, so restore anything you need from the earlier snapshots first.',
                )
              : t(
                  'Scheduled runs to this destination wait until you decide. Continuing still keeps every replaced or deleted file in the archive or as an old version in object storage.',
                )}
          </Typography>
          <FormControlLabel
            control={<Checkbox checked={checked} disabled={busy} onChange={(event) => setChecked(event.target.checked)} />}
            label={t('I checked these files and the changes are ours.')}
          />
          {error ? <Alert severity="error">{error}</Alert> : null}
        </Stack>
      ) : null}
    </BaseDialog>
  );
}
