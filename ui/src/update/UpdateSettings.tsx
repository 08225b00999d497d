/** The settings page's "Updates" section: the updater's state, a manual check and the two switches. */
import { Box, Button, LinearProgress, Switch, Typography } from '@mui/material';
import { useState } from 'react';
import { Section, Setting } from '../common/settingsRows';
import { toast } from '../common/toasts';
import { useLanguage, useT } from '../i18n/translate';
import type { UpdateSettings as UpdateSettingsRecord, UpdateStateView } from '../ipc/commands';
import { errorText } from '../ipc/host';
import { installWhenIdle, restartToUpdateWithToast } from './actions';
import { updateApi } from './api';
import { downloadPercent, updateStatusLine } from './rules';
import { useUpdateStore } from './store';
import { WhatsNewDialog } from './WhatsNewDialog';

function CheckButton({ view }: { view: UpdateStateView }) {
  const t = useT();
  const [checking, setChecking] = useState(false);
  const phase = view.phase.state;
  const check = async () => {
    setChecking(true);
    try {
      const answer = await updateApi.check();
      useUpdateStore.getState().setView(answer);
      if (answer.phase.state === 'up_to_date') toast.success(t('Up to date'), t('You are running the latest version.'));
      if (answer.phase.state === 'failed') toast.error(t('Update check failed'), answer.phase.message);
    } catch (failure) {
      toast.error(t('Update check failed'), errorText(failure));
    } finally {
      setChecking(false);
    }
  };
  return (
    <Button
      variant="outlined"
      disabled={view.manual !== null || checking || phase === 'checking' || phase === 'downloading' || phase === 'installing'}
      onClick={() => void check()}
    >
      {checking ? t('Checking...') : t('Check Now')}
    </Button>
  );
}

function ReadyButtons({ version, notes }: { version: string; notes: string | null }) {
  const t = useT();
  const [showNotes, setShowNotes] = useState(false);
  return (
    <Box sx={{ display: 'flex', gap: 1 }}>
      {notes ? <Button onClick={() => setShowNotes(true)}>{t("What's new")}</Button> : null}
      <Button
        variant="contained"
        onClick={restartToUpdateWithToast}
      >
        {t('Restart to update')}
      </Button>
      {showNotes && notes ? <WhatsNewDialog version={version} notes={notes} onClose={() => setShowNotes(false)} /> : null}
    </Box>
  );
}

function UpdateSwitches({ view }: { view: UpdateStateView }) {
  const t = useT();
  const [saving, setSaving] = useState(false);
  const save = async (change: Partial<UpdateSettingsRecord>) => {
    setSaving(true);
    try {
      useUpdateStore.getState().setView(await updateApi.saveSettings({ ...view.settings, ...change }));
    } catch (failure) {
      toast.error(t('Could not save the update settings'), errorText(failure));
    } finally {
      setSaving(false);
    }
  };
  const disabled = saving || view.manual !== null;
  return (
    <>
      <Setting
        title={t('Download updates automatically')}
        text={t('Looks for a new version when the app starts and every 6 hours, and downloads it in the background.')}
      >
        <Switch
          checked={view.settings.automatic}
          disabled={disabled}
          onChange={(event) => void save({ automatic: event.target.checked })}
          slotProps={{ input: { 'aria-label': t('Download updates automatically') } }}
        />
      </Setting>
      <Setting
        title={t('Install updates in the background')}
        text={t(
          'While Ambervault runs in the tray with its window closed and no backup or transfer running, it installs the downloaded version and starts again in the tray.',
        )}
      >
        <Switch
          checked={view.settings.install_in_background}
          disabled={disabled}
          onChange={(event) => void save({ install_in_background: event.target.checked })}
          slotProps={{ input: { 'aria-label': t('Install updates in the background') } }}
        />
      </Setting>
    </>
  );
}

/** Follows the updater's state; before the first state (or outside the desktop app) it says so. */
export function UpdateSettings() {
  const t = useT();
  const language = useLanguage();
  const view = useUpdateStore((s) => s.view);
  if (!view)
    return (
      <Section title={t('Updates')}>
        <Typography color="text.secondary">{t('Update checks are only available in the desktop app.')}</Typography>
      </Section>
    );
  const phase = view.phase;
  const status = updateStatusLine(view, language);
  const percent = downloadPercent(view);
  return (
    <Section title={t('Updates')}>
      <Setting
        title={t('Version {version}', { version: view.current_version })}
        text={
          <Typography component="span" variant="body2" color={status.error ? 'error' : 'text.secondary'} data-testid="update-status">
            {t(status.text, status.values)}
          </Typography>
        }
      >
        {phase.state === 'ready' && view.manual === null ? (
          <ReadyButtons version={phase.version} notes={phase.notes} />
        ) : (
          <CheckButton view={view} />
        )}
      </Setting>
      {phase.state === 'downloading' ? (
        <LinearProgress
          aria-label={t('Download progress')}
          variant={percent === null ? 'indeterminate' : 'determinate'}
          value={percent ?? undefined}
        />
      ) : null}
      {phase.state === 'ready' && view.install_when_idle ? (
        <Setting title={t('Version {version} will install when the running backups and transfers finish.', { version: phase.version })}>
          <Button
            onClick={() => installWhenIdle(false, false)}
          >
            {t('Cancel')}
          </Button>
        </Setting>
      ) : null}
      <UpdateSwitches view={view} />
      <Typography variant="body2" color="text.secondary">
        {t('Updates are signed by Ambrel Cloud. Ambervault checks the signature before it installs anything.')}
      </Typography>
    </Section>
  );
}
