/** The plans tab: the 3-2-1 table and one card per plan with its destinations and their runs. */
import {
  Alert,
  Box,
  Button,
  Chip,
  Paper,
  Stack,
  TableCell,
  TableRow,
  Typography,
} from '@mui/material';
import type { Connection, Repository, RunRecord, SyncJob, SyncProgress, Target } from '../ipc/backupRecords';
import { counted, useT } from '../i18n/translate';
import {
  describeSchedule,
  hasSecondCopy,
  isTargetOverdue,
  placeKindLabel,
  placeLabel,
  pastTime,
  relativeTime,
  samePlace,
  sourceKindLabel,
  sourceLabel,
  storageLabel,
  targetState,
} from '../common/backup/labels';
import { HeadedTable } from '../common/HeadedTable';
import { PATH_WRAP, PathText } from '../common/PathText';
import { useProfileStore } from '../common/stores/profiles';
import { objectLockCell, oldVersionsCell, type ProtectionMap } from './pageRules';
import { Mark, RunProgress, StatusChip } from './parts';
import { PlaceIcon } from './PlaceIcon';

export interface PlanActions {
  run(plan: SyncJob, targetId: string | null): void;
  cancel(id: string): void;
  toggle(plan: SyncJob): void;
  edit(plan: SyncJob): void;
  history(plan: SyncJob): void;
  remove(plan: SyncJob): void;
  review(plan: SyncJob, target: Target): void;
  saveKey(repository: Repository): void;
}

const isEncrypted = (target: Target) => target.engine === 'encrypted' || target.encrypt_files;

export function ThreeTwoOneTable(props: { plans: SyncJob[]; connections: Connection[]; protection: ProtectionMap; now: number }) {
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const columns = [t('Plan and destination'), t('Recent'), t('Second copy'), t('Old versions'), t('Object Lock'), t('Last backup')];
  return (
    <Box sx={{ mb: 3 }}>
      <Typography variant="h6" sx={{ fontSize: '1rem', fontWeight: 700 }}>
        {t('3-2-1 status')}
      </Typography>
      <Typography variant="body2" color="text.secondary" sx={{ mb: 1 }}>
        {t(
          'For each destination: a recent backup, a second copy in another place, and protection against deletion. Off-site: object storage or a server away from the office.',
        )}
      </Typography>
      <HeadedTable framed label={t('3-2-1 status')} columns={columns}>
        {props.plans.flatMap((plan) =>
          plan.spec.targets.map((target) => {
            const state = targetState(plan, target.id);
            const overdue = isTargetOverdue(plan, target, props.now);
            const recent = !!state.last_success_at && !overdue;
            return (
              <TableRow key={`${plan.id}/${target.id}`}>
                <TableCell>
                  <Typography sx={{ fontWeight: 600 }}>{plan.spec.name}</Typography>
                  <Typography variant="body2" color="text.secondary" sx={PATH_WRAP}>
                    → {placeKindLabel(target.destination, props.connections)} ·{' '}
                    <PathText text={placeLabel(target.destination, props.connections, profiles)} />
                  </Typography>
                </TableCell>
                <TableCell>
                  <Mark label={t('Recent')} cell={recent ? { value: true, tip: t('Backed up recently') } : { value: false, tip: t('No recent backup') }} />
                </TableCell>
                <TableCell>
                  <Mark
                    label={t('Second copy')}
                    cell={
                      hasSecondCopy(plan, target, props.plans)
                        ? { value: true, tip: t('The same data is also kept in another place') }
                        : { value: false, tip: t('No other plan or destination keeps this data in another place yet') }
                    }
                  />
                </TableCell>
                <TableCell>
                  <Mark label={t('Old versions')} cell={oldVersionsCell(plan.spec.source, target, props.protection)} />
                </TableCell>
                <TableCell>
                  <Mark label={t('Object Lock')} cell={objectLockCell(target.destination, props.protection)} />
                </TableCell>
                <TableCell sx={{ color: overdue ? 'warning.main' : undefined }}>{pastTime(state.last_success_at, props.now)}</TableCell>
              </TableRow>
            );
          }),
        )}
      </HeadedTable>
    </Box>
  );
}

/** What a plan card and its destination rows draw from. */
export interface PlanView {
  plan: SyncJob;
  /** The run records, for the message of a run that has not reported progress yet. */
  history: RunRecord[];
  connections: Connection[];
  repositories: Repository[];
  progress: ReadonlyMap<string, SyncProgress>;
  now: number;
  actions: PlanActions;
}

function DestinationRow(props: PlanView & { target: Target }) {
  const t = useT();
  const { plan, target, connections } = props;
  const profiles = useProfileStore((s) => s.profiles);
  const state = targetState(plan, target.id);
  const running = plan.running.find((run) => run.target_id === target.id);
  const lastRun = state.last_run;
  const scheduled = target.schedule.kind !== 'manual';
  const overdue = isTargetOverdue(plan, target, props.now);
  const repository = isEncrypted(target) ? props.repositories.find((r) => samePlace(r.place, target.destination)) : undefined;
  const keyMissing = isEncrypted(target) && repository && !repository.key_saved_at;
  const blocked = state.blocked && !running ? state.blocked : null;
  return (
    <Box sx={{ py: 1.5, borderTop: 1, borderColor: 'divider' }} data-target={target.id}>
      <Stack direction={{ xs: 'column', md: 'row' }} spacing={2} sx={{ alignItems: { md: 'center' } }}>
        <Stack direction="row" spacing={1} sx={{ flex: 2, minWidth: 0, alignItems: 'center' }}>
          <PlaceIcon place={target.destination} />
          <Box sx={{ minWidth: 0 }}>
            <Typography sx={PATH_WRAP}>
              → {placeKindLabel(target.destination, connections)} · <PathText text={placeLabel(target.destination, connections, profiles)} />
            </Typography>
            <Typography variant="body2" color="text.secondary">
              {storageLabel(plan.spec.source, target)}
            </Typography>
          </Box>
        </Stack>
        <Box sx={{ flex: 1 }}>
          <Typography variant="body2">{describeSchedule(target.schedule)}</Typography>
          <Typography variant="caption" color="text.secondary">
            {state.next_run && plan.enabled
              ? t('Next run {when}', { when: relativeTime(state.next_run, props.now) })
              : scheduled
                ? t('No run scheduled')
                : t('Runs only when you start it')}
          </Typography>
        </Box>
        <Stack direction="row" spacing={1} sx={{ flex: 1, alignItems: 'center', flexWrap: 'wrap' }} useFlexGap>
          {running ? (
            <StatusChip status="running" />
          ) : lastRun ? (
            <>
              <StatusChip status={lastRun.status} />
              <Typography variant="caption" color="text.secondary">
                {pastTime(lastRun.finished_at || lastRun.started_at, props.now)}
              </Typography>
            </>
          ) : (
            <Typography variant="body2" color="text.secondary">
              {t('Not run yet.')}
            </Typography>
          )}
          {overdue && !running ? <Chip size="small" color="warning" label={t('Overdue')} /> : null}
        </Stack>
        <Box>
          {running ? (
            <Button size="small" onClick={() => props.actions.cancel(`${plan.id}/${target.id}`)}>
              {t('Cancel run')}
            </Button>
          ) : (
            <Button size="small" variant="outlined" onClick={() => props.actions.run(plan, target.id)}>
              {t('Run now')}
            </Button>
          )}
        </Box>
      </Stack>
      {running ? (
        <RunProgress
          progress={props.progress.get(running.run_id) ?? running.progress}
          message={props.history.find((run) => run.id === running.run_id)?.message}
        />
      ) : null}
      {keyMissing && repository ? (
        <Alert
          severity="warning"
          sx={{ mt: 1 }}
          action={
            <Button size="small" onClick={() => props.actions.saveKey(repository)}>
              {t('Save key file')}
            </Button>
          }
        >
          {t('Save the key file of this encrypted backup and keep it offline. Without it the backup cannot be restored on another computer.')}
        </Alert>
      ) : null}
      {blocked ? (
        <Alert
          severity="error"
          sx={{ mt: 1 }}
          action={
            <Button size="small" color="inherit" onClick={() => props.actions.review(plan, target)}>
              {t('Review')}
            </Button>
          }
        >
          {target.engine === 'encrypted'
            ? t(
                'The ransomware guard flagged the changes {when}. The snapshot was saved and older snapshots are kept; removing old snapshots waits for your review.',
                { when: pastTime(blocked.at, props.now) },
              )
            : t('Stopped by the ransomware guard {when}. Nothing was written; scheduled runs are waiting for your review.', {
                when: pastTime(blocked.at, props.now),
              })}
        </Alert>
      ) : null}
      {!running && !blocked && lastRun?.message ? (
        <Typography variant="body2" color="text.secondary" sx={{ mt: 0.5, wordBreak: 'break-word' }}>
          {lastRun.message}
        </Typography>
      ) : null}
    </Box>
  );
}

export function PlanCard(props: PlanView) {
  const t = useT();
  const { plan, connections, actions } = props;
  const profiles = useProfileStore((s) => s.profiles);
  const targets = plan.spec.targets;
  const anyScheduled = targets.some((target) => target.schedule.kind !== 'manual');
  const running = plan.running.length > 0;
  const allRunning = targets.every((target) => plan.running.some((run) => run.target_id === target.id));
  return (
    <Paper variant="outlined" sx={{ p: 2 }} data-plan={plan.id}>
      <Stack direction={{ xs: 'column', md: 'row' }} spacing={1.5} sx={{ alignItems: { md: 'flex-start' } }}>
        <Box sx={{ flex: 1, minWidth: 0 }}>
          <Typography variant="h6" sx={{ fontSize: '1.05rem', fontWeight: 700, wordBreak: 'break-word' }}>
            {plan.spec.name}
          </Typography>
          <Typography variant="body2" color="text.secondary" sx={PATH_WRAP}>
            <PathText text={sourceLabel(plan.spec.source, connections, profiles)} />
          </Typography>
          <Stack direction="row" spacing={1} sx={{ mt: 1, flexWrap: 'wrap' }} useFlexGap>
            <Chip size="small" label={sourceKindLabel(plan.spec.source, connections)} />
            <Chip size="small" label={t(counted(targets.length, '{count} destination', '{count} destinations'), { count: targets.length })} />
            {anyScheduled && !plan.enabled ? <Chip size="small" color="warning" label={t('Paused')} /> : null}
          </Stack>
        </Box>
        <Stack direction="row" spacing={1} sx={{ flexWrap: 'wrap' }} useFlexGap>
          {targets.length > 1 ? (
            <Button size="small" variant="contained" disabled={allRunning} onClick={() => actions.run(plan, null)}>
              {t('Run all now')}
            </Button>
          ) : null}
          {running ? (
            <Button size="small" onClick={() => actions.cancel(plan.id)}>
              {t('Cancel runs')}
            </Button>
          ) : null}
          {anyScheduled ? (
            <Button size="small" onClick={() => actions.toggle(plan)}>
              {plan.enabled ? t('Pause') : t('Resume')}
            </Button>
          ) : null}
          <Button size="small" disabled={running} onClick={() => actions.edit(plan)}>
            {t('Edit')}
          </Button>
          <Button size="small" onClick={() => actions.history(plan)}>
            {t('History')}
          </Button>
          <Button size="small" color="error" disabled={running} onClick={() => actions.remove(plan)}>
            {t('Delete')}
          </Button>
        </Stack>
      </Stack>
      <Box sx={{ mt: 1.5 }}>
        {targets.map((target) => (
          <DestinationRow key={target.id} {...props} target={target} />
        ))}
      </Box>
    </Paper>
  );
}
