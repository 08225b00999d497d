/** Central reports: where this computer reports, and the overview of every computer that reports there. */
import { Alert, Box, Button, Chip, Paper, Stack, TextField, Typography } from '@mui/material';
import { useState } from 'react';
import { syncJobsApi } from '../ipc/api';
import type { BackupSettings, MachineReport, Reporting } from '../ipc/backupRecords';
import { errorText, hostFunctions } from '../ipc/host';
import { counted, useT } from '../i18n/translate';
import { dataKindLabel, engineLabel, pastTime, statusLabel } from '../common/backup/labels';
import { BusyLine } from '../common/BusyLine';
import { toast } from '../common/toasts';
import { useProfileStore } from '../common/stores/profiles';
import { AmbrelFolderPicker, type StorageValue } from './editor/pickers';
import { allProblems, machineProblems, planProblems, reportsCsv, type Problem } from './pageRules';

function ProblemLines({ problems }: { problems: Problem[] }) {
  return (
    <>
      {problems.map((problem, index) => (
        <Typography key={index} variant="body2" color={problem.tone === 'error' ? 'error' : 'warning.main'}>
          {problem.text}
        </Typography>
      ))}
    </>
  );
}

function MachineCard({ machine, now, open, onToggle }: { machine: MachineReport; now: number; open: boolean; onToggle(): void }) {
  const t = useT();
  const problems = allProblems(machine, now);
  const tone = problems.some((p) => p.tone === 'error') ? 'error' : problems.length ? 'warning' : 'success';
  return (
    <Paper variant="outlined" sx={{ p: 1.5 }} data-machine={machine.machine_id}>
      <Stack direction="row" spacing={1.5} sx={{ alignItems: 'center' }}>
        <Box sx={{ flex: 1, minWidth: 0 }}>
          <Typography sx={{ fontWeight: 600, wordBreak: 'break-word' }}>{machine.machine_name}</Typography>
          <Typography variant="body2" color="text.secondary">
            {[
              t(counted(machine.plans.length, '{count} plan', '{count} plans'), { count: machine.plans.length }),
              machine.os,
              `Ambervault ${machine.app_version}`,
              t('reported {when}', { when: pastTime(machine.published_at, now) }),
            ].join(' · ')}
          </Typography>
        </Box>
        <Chip size="small" color={tone} label={problems.length ? t('{count} to check', { count: problems.length }) : t('All good')} />
        <Button size="small" onClick={onToggle}>
          {open ? t('Hide details') : t('Show details')}
        </Button>
      </Stack>
      {open ? (
        <Stack spacing={1} sx={{ mt: 1 }}>
          <ProblemLines problems={machineProblems(machine, now)} />
          {machine.plans.map((plan, index) => (
            <Box key={`${plan.id}-${index}`} sx={{ borderTop: 1, borderColor: 'divider', pt: 1 }}>
              <Stack direction="row" spacing={1} sx={{ alignItems: 'center', flexWrap: 'wrap' }} useFlexGap>
                <Typography sx={{ fontWeight: 600, wordBreak: 'break-word' }}>{plan.name}</Typography>
                <Chip size="small" label={dataKindLabel(plan.data_kind)} />
                <Chip size="small" label={engineLabel(plan.engine)} />
                {plan.last_status ? <Chip size="small" label={statusLabel(plan.last_status)} /> : null}
              </Stack>
              <Typography variant="body2" color="text.secondary" sx={{ wordBreak: 'break-all' }}>
                {`${plan.source} → ${plan.bucket}/${plan.prefix} · ${t('Last success {when}', { when: pastTime(plan.last_success_at, now) })}`}
              </Typography>
              <ProblemLines problems={planProblems(plan, now)} />
            </Box>
          ))}
        </Stack>
      ) : null}
    </Paper>
  );
}

export function ReportsTab(props: { settings: BackupSettings | null; onSaved(reporting: Reporting): void; now: number }) {
  const t = useT();
  const { settings } = props;
  const activeProfileId = useProfileStore((s) => s.activeProfileId);
  const reporting = settings?.reporting ?? null;
  const saved = reporting?.place ?? null;
  const [place, setPlace] = useState<StorageValue | null>(null);
  const [name, setName] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [machines, setMachines] = useState<MachineReport[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [listError, setListError] = useState<string | null>(null);
  const [openCard, setOpenCard] = useState<string | null>(null);

  if (!settings) return <BusyLine text={t('Loading…')} />;
  const shownPlace = place ?? saved ?? { profile_id: activeProfileId ?? '', bucket: '', prefix: 'ambrel-data-reports/' };
  const shownName = name ?? (reporting?.machine_name || settings.host_name);

  const save = async (off: boolean) => {
    setBusy(true);
    try {
      const next = await syncJobsApi.saveReporting(off ? null : shownPlace, shownName);
      props.onSaved(next);
      if (off) {
        toast.success(t('Central reports turned off on this computer'));
        return;
      }
      try {
        const at = await syncJobsApi.publishNow();
        if (at) toast.success(t('This computer reported to the central folder'));
      } catch (failure) {
        toast.error(errorText(failure));
      }
    } catch (failure) {
      toast.error(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const load = async () => {
    setLoading(true);
    setListError(null);
    try {
      setMachines(await syncJobsApi.listReports());
    } catch (failure) {
      setListError(errorText(failure));
    } finally {
      setLoading(false);
    }
  };

  const exportCsv = async () => {
    if (!machines) return;
    try {
      const save = hostFunctions()?.save;
      if (!save) throw new Error(t('This feature requires the desktop application.'));
      const path = await save({ defaultPath: 'Ambervault - backup overview.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] });
      if (!path) return;
      await syncJobsApi.saveCsv(path, reportsCsv(machines, props.now));
      toast.success(t('Overview saved'));
    } catch (failure) {
      toast.error(errorText(failure));
    }
  };

  return (
    <Stack spacing={3}>
      <Paper variant="outlined" sx={{ p: 2 }}>
        <Typography variant="h6" sx={{ fontSize: '1rem', fontWeight: 700 }}>
          {t('Central reports')}
        </Typography>
        <Typography variant="body2" color="text.secondary" sx={{ mb: 2 }}>
          {t(
            'Every computer with Ambervault writes the status of its backups, and a record of every run and restore test, to one bucket folder. Anyone with access to that folder sees all computers here. No server is needed; turn on versioning and Object Lock for that bucket so the records cannot be altered.',
          )}
        </Typography>
        <Stack spacing={2}>
          <AmbrelFolderPicker value={shownPlace} onChange={setPlace} />
          <TextField
            size="small"
            label={t('This computer in the reports')}
            value={shownName}
            helperText={t('Shown in the overview; the computer name by default.')}
            onChange={(event) => setName(event.target.value.replace(/[\r\n]+/g, ' ').slice(0, 120))}
            sx={{ maxWidth: 420 }}
          />
          <Stack direction="row" spacing={1}>
            <Button variant="contained" disabled={busy || !shownPlace.profile_id || !shownPlace.bucket} onClick={() => void save(false)}>
              {saved ? t('Save and report now') : t('Turn on central reports')}
            </Button>
            {saved ? (
              <Button disabled={busy} onClick={() => void save(true)}>
                {t('Turn off')}
              </Button>
            ) : null}
          </Stack>
          {saved && reporting?.last_published_at ? (
            <Typography variant="body2">{t('Last report {when}', { when: pastTime(reporting.last_published_at, props.now) })}</Typography>
          ) : null}
          {saved && reporting?.last_error ? (
            <Alert severity="warning">{t('The last report could not be written: {error}', { error: reporting.last_error })}</Alert>
          ) : null}
        </Stack>
      </Paper>
      {saved ? (
        <Box>
          <Stack direction="row" spacing={1} sx={{ alignItems: 'center', mb: 1.5 }}>
            <Typography variant="h6" sx={{ fontSize: '1rem', fontWeight: 700, flex: 1 }}>
              {t('All computers')}
            </Typography>
            <Button variant="outlined" disabled={loading} onClick={() => void load()}>
              {machines ? t('Refresh') : t('Load the overview')}
            </Button>
            <Button disabled={!machines || machines.length === 0} onClick={() => void exportCsv()}>
              {t('Export CSV')}
            </Button>
          </Stack>
          {loading ? <BusyLine text={t('Loading…')} /> : null}
          {listError ? <Alert severity="error">{listError}</Alert> : null}
          {machines && machines.length === 0 ? <Typography color="text.secondary">{t('No computer has reported to this folder yet.')}</Typography> : null}
          <Stack spacing={1.5}>
            {(machines ?? []).map((machine) => (
              <MachineCard
                key={machine.machine_id}
                machine={machine}
                now={props.now}
                open={openCard === machine.machine_id}
                onToggle={() => setOpenCard(openCard === machine.machine_id ? null : machine.machine_id)}
              />
            ))}
          </Stack>
        </Box>
      ) : null}
    </Stack>
  );
}
