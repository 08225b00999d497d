/** When a destination runs: its schedule and bandwidth. */
import { MenuItem, Stack, TextField } from '@mui/material';
import type { Schedule } from '../../ipc/backupRecords';
import { useT } from '../../i18n/translate';
import { monthNames, timeOfDay, weekdays } from '../../common/backup/labels';
import { BANDWIDTH_KIB, INTERVAL_MINUTES, intervalLabel, scheduleOfKind, type ScheduleKind } from './editorRules';

const KINDS: ScheduleKind[] = ['manual', 'interval', 'daily', 'weekly', 'monthly', 'yearly'];

export function ScheduleEditor(props: {
  schedule: Schedule;
  bandwidthKib: number;
  onSchedule(schedule: Schedule): void;
  onBandwidth(kib: number): void;
}) {
  const t = useT();
  const { schedule } = props;
  const kindTexts: Record<ScheduleKind, string> = {
    manual: t('Only when I run it'),
    interval: t('Repeat every…'),
    daily: t('Every day'),
    weekly: t('Every week'),
    monthly: t('Every month'),
    yearly: t('Every year'),
  };
  const days = Array.from({ length: 28 }, (_, index) => index + 1);
  return (
    <Stack direction="row" spacing={1.5} useFlexGap sx={{ flexWrap: 'wrap' }}>
      <TextField
        select
        size="small"
        label={t('Schedule')}
        value={schedule.kind}
        onChange={(event) => props.onSchedule(scheduleOfKind(event.target.value as ScheduleKind, schedule))}
        sx={{ minWidth: 180 }}
      >
        {KINDS.map((kind) => (
          <MenuItem key={kind} value={kind}>
            {kindTexts[kind]}
          </MenuItem>
        ))}
      </TextField>
      {schedule.kind === 'interval' ? (
        <TextField
          select
          size="small"
          label={t('Every')}
          value={INTERVAL_MINUTES.includes(schedule.minutes) ? schedule.minutes : ''}
          onChange={(event) => props.onSchedule({ kind: 'interval', minutes: Number(event.target.value) })}
          sx={{ minWidth: 120 }}
        >
          {INTERVAL_MINUTES.map((minutes) => (
            <MenuItem key={minutes} value={minutes}>
              {intervalLabel(minutes)}
            </MenuItem>
          ))}
        </TextField>
      ) : null}
      {schedule.kind === 'weekly' ? (
        <TextField
          select
          size="small"
          label={t('Day')}
          value={schedule.weekday >= 0 && schedule.weekday <= 6 ? schedule.weekday : ''}
          onChange={(event) => props.onSchedule({ ...schedule, weekday: Number(event.target.value) })}
          sx={{ minWidth: 140 }}
        >
          {weekdays().map((day, index) => (
            <MenuItem key={index} value={index}>
              {day}
            </MenuItem>
          ))}
        </TextField>
      ) : null}
      {schedule.kind === 'yearly' ? (
        <TextField
          select
          size="small"
          label={t('Month')}
          value={schedule.month}
          onChange={(event) => props.onSchedule({ ...schedule, month: Number(event.target.value) })}
          sx={{ minWidth: 140 }}
        >
          {monthNames().map((month, index) => (
            <MenuItem key={index} value={index + 1}>
              {month}
            </MenuItem>
          ))}
        </TextField>
      ) : null}
      {schedule.kind === 'monthly' || schedule.kind === 'yearly' ? (
        <TextField
          select
          size="small"
          label={t('Day of the month')}
          value={schedule.day}
          onChange={(event) => props.onSchedule({ ...schedule, day: Number(event.target.value) })}
          sx={{ minWidth: 140 }}
        >
          {days.map((day) => (
            <MenuItem key={day} value={day}>
              {day}
            </MenuItem>
          ))}
        </TextField>
      ) : null}
      {'hour' in schedule ? (
        <TextField
          size="small"
          type="time"
          label={t('At')}
          value={timeOfDay(schedule.hour, schedule.minute)}
          onChange={(event) => {
            const match = /^(\d{2}):(\d{2})/.exec(event.target.value);
            if (!match) return;
            const hour = Number(match[1]);
            const minute = Number(match[2]);
            if (hour > 23 || minute > 59) return;
            props.onSchedule({ ...schedule, hour, minute });
          }}
          slotProps={{ inputLabel: { shrink: true } }}
        />
      ) : null}
      <TextField
        select
        size="small"
        label={t('Bandwidth')}
        value={BANDWIDTH_KIB.includes(props.bandwidthKib) ? props.bandwidthKib : 0}
        onChange={(event) => props.onBandwidth(Number(event.target.value))}
        sx={{ minWidth: 130 }}
      >
        {BANDWIDTH_KIB.map((kib) => (
          <MenuItem key={kib} value={kib}>
            {kib === 0 ? t('Unlimited') : `${kib / 1024} MB/s`}
          </MenuItem>
        ))}
      </TextField>
    </Stack>
  );
}
