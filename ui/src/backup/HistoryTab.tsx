/** The run history, optionally of one plan. */
import { Box, Button, Chip, Paper, Stack, Typography } from '@mui/material';
import { useState } from 'react';
import type { Connection, RunRecord, SyncJob } from '../ipc/backupRecords';
import { useT } from '../i18n/translate';
import { formatTime, placeKindLabel, placeLabel, triggerLabel } from '../common/backup/labels';
import { withShownSizes } from '../common/format';
import { useProfileStore } from '../common/stores/profiles';
import { countsLine, durationText } from './pageRules';
import { GuardReportView, StatusChip } from './parts';

function RunEntry({ run, plans, connections }: { run: RunRecord; plans: SyncJob[]; connections: Connection[] }) {
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const [open, setOpen] = useState(false);
  const plan = run.job_id ? plans.find((p) => p.id === run.job_id) : undefined;
  const target = plan?.spec.targets.find((x) => x.id === run.target_id);
  const duration = durationText(run);
  const counts = countsLine(run);
  return (
    <Paper variant="outlined" sx={{ p: 1.5 }} data-run={run.id}>
      <Stack direction="row" spacing={1} sx={{ alignItems: 'center', flexWrap: 'wrap' }} useFlexGap>
        <StatusChip status={run.status} />
        <Typography sx={{ fontWeight: 600, wordBreak: 'break-word' }}>
          {run.name}
          {target ? ` → ${placeKindLabel(target.destination, connections)} · ${placeLabel(target.destination, connections, profiles)}` : ''}
        </Typography>
      </Stack>
      <Typography variant="body2" color="text.secondary">
        {[triggerLabel(run.trigger), formatTime(run.started_at), duration].filter(Boolean).join(' · ')}
      </Typography>
      {run.message ? (
        <Typography variant="body2" sx={{ wordBreak: 'break-word' }}>
          {withShownSizes(run.message, [run.copied_bytes])}
        </Typography>
      ) : null}
      {counts ? (
        <Typography variant="body2" color="text.secondary">
          {counts}
        </Typography>
      ) : null}
      {run.guard ? (
        <Box>
          <Button size="small" onClick={() => setOpen(!open)}>
            {open ? t('Hide details') : t('Show details')}
          </Button>
          {open ? (
            <Box sx={{ mt: 1 }}>
              <Typography variant="subtitle2">{t('Ransomware guard')}</Typography>
              {run.guard.reasons.length === 0 ? <Typography variant="body2">{t('No warning signs.')}</Typography> : null}
              <GuardReportView report={run.guard} />
            </Box>
          ) : null}
        </Box>
      ) : null}
    </Paper>
  );
}

export function HistoryTab(props: {
  history: RunRecord[];
  plans: SyncJob[];
  connections: Connection[];
  filter: string | null;
  onClearFilter(): void;
}) {
  const t = useT();
  const runs = props.filter ? props.history.filter((run) => run.job_id === props.filter) : props.history;
  const filteredPlan = props.filter ? props.plans.find((p) => p.id === props.filter) : undefined;
  return (
    <Stack spacing={1}>
      {props.filter ? (
        <Box>
          <Chip label={t('Plan: {name}', { name: filteredPlan ? filteredPlan.spec.name : t('deleted') })} onDelete={props.onClearFilter} />
        </Box>
      ) : null}
      {runs.length === 0 ? <Typography color="text.secondary">{t('No runs yet.')}</Typography> : null}
      {runs.map((run) => (
        <RunEntry key={run.id} run={run} plans={props.plans} connections={props.connections} />
      ))}
    </Stack>
  );
}
