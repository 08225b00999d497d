/** Small parts the backup page draws in several places: progress bars, status chips, guard reports, yes/no marks. */
import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import WarningAmberIcon from '@mui/icons-material/WarningAmber';
import { Box, Chip, LinearProgress, Table, TableBody, TableCell, TableRow, Tooltip, Typography } from '@mui/material';
import type { GuardReport, SyncProgress } from '../ipc/backupRecords';
import { useLanguage, localeTag, useT } from '../i18n/translate';
import { statusColor, statusLabel } from '../common/backup/labels';
import { formatSize, withShownSizes } from '../common/format';
import { MONO_FONT } from '../common/theme';
import { progressCaption, progressPercent, type Cell } from './pageRules';

/** A run's bar; before its first progress report, the run record's own message (such as waiting for its turn). */
export function RunProgress({ progress, message }: { progress: SyncProgress | null | undefined; message?: string | null }) {
  const percent = progressPercent(progress);
  const caption = progress ? progressCaption(progress) : message;
  return (
    <Box sx={{ mt: 0.5 }}>
      {percent === null ? <LinearProgress /> : <LinearProgress variant="determinate" value={percent} />}
      {caption ? (
        <Typography variant="caption" color="text.secondary">
          {caption}
        </Typography>
      ) : null}
    </Box>
  );
}

export function StatusChip({ status }: { status: string }) {
  return <Chip size="small" color={statusColor(status)} label={statusLabel(status)} />;
}

export function GuardReportView({ report }: { report: GuardReport }) {
  const t = useT();
  const language = useLanguage();
  const number = (value: number) => value.toLocaleString(localeTag(language));
  const rows: Array<[string, string]> = [
    [t('Files at the source'), `${number(report.source_files)} (${formatSize(report.source_bytes)})`],
    [t('Files at the destination'), number(report.destination_files)],
    [t('Would be added'), number(report.new_files)],
    [t('Would be replaced'), number(report.updated_files)],
    [t('Would be deleted'), number(report.deleted_files)],
  ];
  return (
    <Box>
      {report.reasons.length ? (
        <Box component="ul" sx={{ my: 1, pl: 3 }}>
          {report.reasons.map((reason, index) => (
            <li key={index}>
              <Typography>{withShownSizes(reason, [report.source_bytes])}</Typography>
            </li>
          ))}
        </Box>
      ) : null}
      <Typography variant="subtitle2" sx={{ mt: 1 }}>
        {t('Planned changes')}
      </Typography>
      <Table size="small" aria-label={t('Planned changes')}>
        <TableBody>
          {rows.map(([label, value]) => (
            <TableRow key={label}>
              <TableCell>{label}</TableCell>
              <TableCell align="right">{value}</TableCell>
            </TableRow>
          ))}
        </TableBody>
      </Table>
      {report.samples.length ? (
        <>
          <Typography variant="subtitle2" sx={{ mt: 1 }}>
            {t('Examples')}
          </Typography>
          <Box
            component="pre"
            sx={{ fontFamily: MONO_FONT, fontSize: 12, maxHeight: 160, overflow: 'auto', bgcolor: 'action.hover', p: 1, borderRadius: 1, m: 0 }}
          >
            {report.samples.join('\n')}
          </Box>
        </>
      ) : null}
    </Box>
  );
}

/** A yes/no/undetermined cell of the 3-2-1 table. */
export function Mark({ cell, label }: { cell: Cell; label: string }) {
  const t = useT();
  const content =
    cell.value === null ? (
      <Typography component="span" color="text.secondary">
        —
      </Typography>
    ) : cell.value ? (
      <CheckCircleIcon fontSize="small" color="success" aria-label={t('{label}: yes', { label })} />
    ) : (
      <WarningAmberIcon fontSize="small" color="warning" aria-label={t('{label}: no', { label })} />
    );
  return (
    <Tooltip title={cell.tip}>
      <Box component="span" sx={{ display: 'inline-flex' }}>
        {content}
      </Box>
    </Tooltip>
  );
}
