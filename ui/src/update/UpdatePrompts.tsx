/**
 * The updater in the page: the banner above every page (installing, ready, updated), the dialog
 * that asks to install a ready version, the one that warns about running work, and the notes.
 */
import { Alert, Box, Button, LinearProgress, Stack, Typography } from '@mui/material';
import { useState } from 'react';
import { BaseDialog } from '../common/dialogs';
import { useT } from '../i18n/translate';
import { dismissInstalled, installNow, installWhenIdle, restartToUpdateWithToast } from './actions';
import { askOpen, busyLine, readyNotes, readyVersion } from './rules';
import { useUpdateStore } from './store';
import { useUpdateEvents } from './useUpdateEvents';
import { WhatsNewDialog } from './WhatsNewDialog';

type Notes = { version: string; notes: string; installed: boolean };

function Banner({ showNotes }: { showNotes(notes: Notes): void }) {
  const t = useT();
  const { view, laterFor, later } = useUpdateStore();
  if (!view) return null;
  const phase = view.phase;
  if (phase.state === 'installing')
    return (
      <Alert severity="info" sx={{ borderRadius: 0 }}>
        {t('Installing version {version}. Ambervault will start again by itself.', { version: phase.version })}
        <LinearProgress sx={{ mt: 1 }} />
      </Alert>
    );
  if (phase.state === 'ready' && laterFor !== phase.version) {
    const notes = phase.notes;
    return (
      <Alert
        severity="info"
        sx={{ borderRadius: 0 }}
        action={
          <Stack direction="row" spacing={1}>
            {notes ? (
              <Button size="small" onClick={() => showNotes({ version: phase.version, notes, installed: false })}>
                {t("What's new")}
              </Button>
            ) : null}
            {view.install_when_idle ? (
              <Button size="small" onClick={() => installWhenIdle(false, false)}>
                {t('Cancel')}
              </Button>
            ) : (
              <Button size="small" onClick={() => later(phase.version)}>
                {t('Later')}
              </Button>
            )}
            <Button size="small" variant="contained" onClick={restartToUpdateWithToast}>
              {t('Restart to update')}
            </Button>
          </Stack>
        }
      >
        {view.install_when_idle
          ? t('Version {version} will install when the running backups and transfers finish.', { version: phase.version })
          : t('Version {version} of Ambervault is downloaded and ready.', { version: phase.version })}
      </Alert>
    );
  }
  const installed = view.installed;
  if (installed)
    return (
      <Alert
        severity="success"
        sx={{ borderRadius: 0 }}
        onClose={dismissInstalled}
        slotProps={{ closeButton: { title: t('Close'), 'aria-label': t('Close') } }}
        action={
          <Stack direction="row" spacing={1}>
            {installed.notes ? (
              <Button
                size="small"
                onClick={() => showNotes({ version: installed.version, notes: installed.notes ?? '', installed: true })}
              >
                {t("What's new")}
              </Button>
            ) : null}
            <Button size="small" onClick={dismissInstalled}>
              {t('OK')}
            </Button>
          </Stack>
        }
      >
        {t('Ambervault was updated to version {version}.', { version: installed.version })}
      </Alert>
    );
  return null;
}

function AskDialog() {
  const t = useT();
  const { view, laterFor, promptedFor, confirm, prompted } = useUpdateStore();
  const version = readyVersion(view);
  if (!version || !askOpen(view, laterFor, promptedFor, confirm !== null)) return null;
  const notes = readyNotes(view);
  return (
    <BaseDialog
      open
      onClose={() => prompted(version)}
      title={t('Version {version} is ready to install', { version })}
      actions={
        <>
          <Button onClick={() => prompted(version)}>{t('Later')}</Button>
          <Button
            variant="contained"
            onClick={() => {
              prompted(version);
              restartToUpdateWithToast();
            }}
          >
            {t('Update now')}
          </Button>
        </>
      }
    >
      {notes ? <Typography sx={{ whiteSpace: 'pre-line', mb: 2 }}>{notes}</Typography> : null}
      <Typography>{t('The app restarts to install it. If a backup or transfer is running, it asks first.')}</Typography>
    </BaseDialog>
  );
}

function BusyDialog() {
  const t = useT();
  const { confirm, setConfirm } = useUpdateStore();
  if (!confirm) return null;
  const line = busyLine(confirm);
  const close = () => setConfirm(null);
  return (
    <BaseDialog
      open
      onClose={close}
      title={t('Work is running')}
      actions={
        <>
          <Button onClick={close}>{t('Cancel')}</Button>
          <Button
            onClick={() => {
              close();
              installNow();
            }}
          >
            {t('Restart now')}
          </Button>
          <Button
            variant="contained"
            onClick={() => {
              close();
              installWhenIdle(true, true);
            }}
          >
            {t('Update when they finish')}
          </Button>
        </>
      }
    >
      <Typography sx={{ mb: 1 }}>{t(line.text, line.values)}</Typography>
      <Typography>{t('Restarting now stops them. Ambervault can install the update as soon as they finish.')}</Typography>
    </BaseDialog>
  );
}

/** Mounted once by the frame, in the desktop app only. */
export function UpdatePrompts() {
  useUpdateEvents();
  const [notes, setNotes] = useState<Notes | null>(null);
  return (
    <Box data-component="update-prompts">
      <Banner showNotes={setNotes} />
      <AskDialog />
      <BusyDialog />
      {notes ? (
        <WhatsNewDialog
          version={notes.version}
          notes={notes.notes}
          onClose={() => {
            if (notes.installed) dismissInstalled();
            setNotes(null);
          }}
        />
      ) : null}
    </Box>
  );
}
