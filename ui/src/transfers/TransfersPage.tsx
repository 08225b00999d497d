import KeyboardArrowDownIcon from '@mui/icons-material/KeyboardArrowDown';
import KeyboardArrowRightIcon from '@mui/icons-material/KeyboardArrowRight';
import {
  Box,
  Button,
  Chip,
  IconButton,
  LinearProgress,
  Tab,
  Tabs,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableRow,
  Tooltip,
  Typography,
  useMediaQuery,
} from '@mui/material';
import { forwardRef, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { TableVirtuoso, type TableComponents } from 'react-virtuoso';
import { counted, localeTag, msg, useLanguage, useT } from '../i18n/translate';
import { errorText } from '../ipc/host';
import type { TransferJob } from '../ipc/records';
import { MONO_FONT } from '../common/theme';
import { toast } from '../common/toasts';
import { displayLocation, folderOf, formatSize, formatTransferSpeed, lastPart, s3Uri } from '../common/format';
import { downloadDuration, hasUnknownTotal, isFinishing, jobPercent, jobSize, totalTransferSpeed, transferPhaseLabel, transferSpeed, uploadDuration, uploadedFolder } from './format';
import { failureMessage, isActive, isFailed, isFinished } from '../common/transferStatus';
import { StatusIcon } from './StatusIcon';
import { useTransferStore } from '../common/stores/transfers';
import { CancelTransferButton, DestinationActions, RemoveImportButton, RetryTransferButton } from './TransferActions';
import { importSourceSlot } from './slots';

type Kind = 'Download' | 'Upload';

const COLUMNS: Array<[string, string]> = [
  [msg('File'), '18%'],
  [msg('Status'), '15%'],
  [msg('Size'), '7%'],
  [msg('Progress'), '11%'],
  [msg('Speed'), '8%'],
  [msg('Started'), '11%'],
  [msg('Finished'), '11%'],
  [msg('Elapsed'), '8%'],
  [msg('Actions'), '11%'],
];

// A status is read whole: in a narrow column its chip grows in height instead of cutting the text.
const WRAPPING_CHIP = { height: 'auto', minHeight: 24, '& .MuiChip-label': { whiteSpace: 'normal', py: 0.25 } } as const;

interface Group {
  id: string;
  name: string;
  jobs: TransferJob[];
  date: number;
}

type Row =
  | { kind: 'section'; label: string }
  | { kind: 'group'; group: Group }
  | { kind: 'job'; job: TransferJob; nested: boolean };

function formatDateTime(ms: number | null | undefined, language: string): string {
  if (!ms) return '—';
  return new Date(ms).toLocaleString(localeTag(language), { dateStyle: 'short', timeStyle: 'short' });
}

/** Folders and single files, each newest first. */
export function groupJobs(jobs: TransferJob[]): { groups: Group[]; singles: TransferJob[] } {
  const groups = new Map<string, Group>();
  const singles: TransferJob[] = [];
  for (const job of jobs) {
    if (!job.parent_group_id) {
      singles.push(job);
      continue;
    }
    let group = groups.get(job.parent_group_id);
    if (!group) {
      group = { id: job.parent_group_id, name: job.group_name ?? '', jobs: [], date: 0 };
      groups.set(job.parent_group_id, group);
    }
    group.jobs.push(job);
    group.date = Math.max(group.date, job.created_at || 0);
  }
  return {
    groups: [...groups.values()].sort((a, b) => b.date - a.date),
    singles: [...singles].sort((a, b) => (b.created_at || 0) - (a.created_at || 0)),
  };
}

/** A group's status text with its values. */
export function groupStatus(jobs: TransferJob[], kind: Kind): [string, Record<string, number>?] {
  const active = jobs.filter((j) => isActive(j.status)).length;
  const failed = jobs.filter((j) => isFailed(j.status)).length;
  const cancelled = jobs.filter((j) => j.status === 'Cancelled').length;
  if (active) return [kind === 'Upload' ? msg('Uploading ({count})') : msg('Downloading ({count})'), { count: active }];
  if (failed) return [msg('Failed ({count})'), { count: failed }];
  if (cancelled && cancelled === jobs.length) return [msg('Cancelled ({count})'), { count: cancelled }];
  if (cancelled) return [msg('Partial ({count} cancelled)'), { count: cancelled }];
  return [msg('Completed')];
}

function runningElapsed(start: number, language: string, t: ReturnType<typeof useT>): string {
  const ms = Date.now() - start;
  if (ms < 60_000) return t('Just now');
  if (ms < 3_600_000) return `${Math.floor(ms / 60_000)}m`;
  if (ms < 86_400_000) return `${Math.floor(ms / 3_600_000)}h`;
  return new Date(start).toLocaleDateString(localeTag(language));
}

function Progress({ percent, indeterminate, label }: { percent: number; indeterminate?: boolean; label: string }) {
  return (
    <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
      <LinearProgress variant={indeterminate ? 'indeterminate' : 'determinate'} value={percent} sx={{ flex: 1, height: 5, borderRadius: 3 }} />
      <Typography variant="caption" sx={{ minWidth: 34 }}>
        {label}
      </Typography>
    </Box>
  );
}

function StatusChip({ job, kind, hideIcons }: { job: TransferJob; kind: Kind }& { hideIcons: boolean }) {
  const t = useT();
  const failure = failureMessage(job.status);
  let label: string;
  if (job.status === 'Completed') label = t('Completed');
  else if (job.status === 'InProgress') label = kind === 'Upload' ? t('Uploading') : t('Downloading');
  else if (job.status === 'Pending') label = t('Pending');
  else if (failure !== undefined) label = t('Failed');
  else if (job.status === 'Cancelled') label = t('Cancelled');
  else label = String(job.status);
  const chip = (
    <Chip
      size="small"
      label={label}
      icon={hideIcons ? undefined : <StatusIcon job={job} />}
      color={job.status === 'Completed' ? 'success' : failure !== undefined ? 'error' : 'default'}
      variant="outlined"
      sx={WRAPPING_CHIP}
    />
  );
  return kind === 'Upload' && failure ? <Tooltip title={failure}>{chip}</Tooltip> : chip;
}

function JobCells({ job, kind, nested, hideIcons }: { job: TransferJob; kind: Kind; nested: boolean; hideIcons: boolean }) {
  const t = useT();
  const language = useLanguage();
  const failure = failureMessage(job.status);
  const running = job.status === 'InProgress';
  const unknown = kind === 'Upload' && hasUnknownTotal(job);
  const name = kind === 'Upload' ? lastPart(job.key) || job.key : lastPart(job.key);
  const folder = folderOf(job.key);
  const elapsed = (() => {
    if (isFinished(job.status) && job.finished_at && job.created_at) {
      const ms = job.finished_at - job.created_at;
      return kind === 'Upload' ? uploadDuration(ms) : downloadDuration(ms);
    }
    if (kind === 'Download' && running && job.created_at) return runningElapsed(job.created_at, language, t);
    return '—';
  })();
  return (
    <>
      <TableCell sx={{ pl: nested ? 5 : 2 }}>
        <Typography variant="body2" sx={{ fontFamily: nested && kind === 'Download' ? MONO_FONT : undefined, fontWeight: 500 }}>
          {name}
        </Typography>
        {!nested && kind === 'Download' ? (
          <Typography variant="caption" color="text.secondary" component="div">
            {job.bucket}
          </Typography>
        ) : null}
        {!nested && kind === 'Upload' ? (
          <Tooltip title={s3Uri(job.bucket, job.key)}>
            <Typography
              variant="caption"
              color="text.secondary"
              component="div"
              aria-label={t('Uploaded to {path}', { path: displayLocation(job.bucket, folder) })}
            >
              {displayLocation(job.bucket, folder)}
            </Typography>
          </Tooltip>
        ) : null}
        {kind === 'Upload' && running && job.phase ? (
          <Typography variant="caption" color="text.secondary" component="div">
            {transferPhaseLabel(job.phase)}
          </Typography>
        ) : null}
        {running ? (
          <Typography variant="caption" color="primary" component="div">
            {formatTransferSpeed(transferSpeed(job))}
          </Typography>
        ) : null}
        {failure ? (
          <Typography variant="caption" color="error" component="div">
            {failure}
          </Typography>
        ) : null}
      </TableCell>
      <TableCell>
        <StatusChip job={job} kind={kind} hideIcons={hideIcons} />
      </TableCell>
      <TableCell sx={{ whiteSpace: 'nowrap' }}>{formatSize(jobSize(job))}</TableCell>
      <TableCell>
        <Progress
          percent={jobPercent(job)}
          indeterminate={(unknown && running) || isFinishing(job)}
          label={isFinishing(job) ? t('Finishing…') : unknown ? t('Unknown') : `${Math.round(jobPercent(job))}%`}
        />
      </TableCell>
      <TableCell>{running ? formatTransferSpeed(transferSpeed(job)) : '-'}</TableCell>
      <TableCell>{formatDateTime(job.created_at, language)}</TableCell>
      <TableCell>{formatDateTime(job.finished_at, language)}</TableCell>
      <TableCell>{elapsed}</TableCell>
      <TableCell>
        <Box sx={{ display: 'flex', flexWrap: 'wrap' }}>
          {kind === 'Upload' && job.status === 'Completed' ? <DestinationActions job={job} /> : null}
          {kind === 'Download' || isFailed(job.status) || job.status === 'Cancelled' ? <RetryTransferButton job={job} /> : null}
          <CancelTransferButton job={job} />
          {kind === 'Upload' && isFinished(job.status) && job.status !== 'Completed' ? <importSourceSlot.Render job={job} /> : null}
          {kind === 'Upload' && job.url_import && isFinished(job.status) ? <RemoveImportButton job={job} /> : null}
        </Box>
      </TableCell>
    </>
  );
}

function GroupCells({ group, kind, open, onToggle }: { group: Group; kind: Kind; open: boolean; onToggle(): void }) {
  const t = useT();
  const language = useLanguage();
  const jobs = group.jobs;
  const first = jobs[0];
  const size = jobs.reduce((sum, job) => sum + jobSize(job), 0);
  const done = jobs.every((job) => job.status === 'Completed');
  const percent = done ? 100 : size > 0 ? Math.min(100, (jobs.reduce((sum, job) => sum + job.processed_bytes, 0) / size) * 100) : 0;
  const starts = jobs.map((job) => job.created_at).filter((ms) => ms > 0);
  const started = starts.length ? Math.min(...starts) : null;
  const finishes = jobs.map((job) => job.finished_at ?? 0).filter((ms) => ms > 0);
  const allFinished = jobs.every((job) => isFinished(job.status));
  const finished = allFinished && finishes.length ? Math.max(...finishes) : null;
  const anyActive = jobs.some((job) => isActive(job.status));
  const running = jobs.some((job) => job.status === 'InProgress');
  const [statusKey, statusValues] = groupStatus(jobs, kind);
  const plain = group.name.replace(/^s3:\/\//, '');
  const folder = kind === 'Upload' && first ? uploadedFolder(first.bucket, group.name, jobs.map((job) => job.key)) : '';
  const name = kind === 'Upload' ? lastPart(folder) || plain || first?.bucket || t('Unknown Group') : plain || t('Unknown Group');
  const elapsed =
    started && finished
      ? kind === 'Upload'
        ? uploadDuration(finished - started)
        : downloadDuration(finished - started)
      : anyActive
        ? t('In Progress')
        : '—';
  return (
    <>
      <TableCell>
        <Box sx={{ display: 'flex', alignItems: 'center', gap: 0.5 }}>
          <IconButton size="small" aria-label="expand row" onClick={(e) => { e.stopPropagation(); onToggle(); }}>
            {open ? <KeyboardArrowDownIcon fontSize="small" /> : <KeyboardArrowRightIcon fontSize="small" />}
          </IconButton>
          <Box sx={{ minWidth: 0 }}>
            <Typography variant="body2" sx={{ fontWeight: 600 }}>
              {name}
            </Typography>
            {kind === 'Upload' && first ? (
              <Typography variant="caption" color="text.secondary" component="div">
                {displayLocation(first.bucket, folder)}
              </Typography>
            ) : null}
            <Typography variant="caption" color="text.secondary" component="div">
              {t(counted(jobs.length, '{count} file', '{count} files'), { count: jobs.length })}
            </Typography>
          </Box>
        </Box>
      </TableCell>
      <TableCell>
        <Chip size="small" variant="outlined" label={t(statusKey, statusValues)} sx={WRAPPING_CHIP} />
      </TableCell>
      <TableCell sx={{ whiteSpace: 'nowrap' }}>{formatSize(size)}</TableCell>
      <TableCell>
        <Progress percent={percent} label={`${Math.round(percent)}%`} />
      </TableCell>
      <TableCell>{running ? formatTransferSpeed(totalTransferSpeed(jobs)) : '-'}</TableCell>
      <TableCell>{formatDateTime(started, language)}</TableCell>
      <TableCell>{formatDateTime(finished, language)}</TableCell>
      <TableCell>{elapsed}</TableCell>
      <TableCell onClick={(e) => e.stopPropagation()}>
        {kind === 'Upload' && first && jobs.some((job) => job.status === 'Completed') ? (
          <DestinationActions job={first} folder={folder} />
        ) : null}
      </TableCell>
    </>
  );
}

const tableComponents: TableComponents<Row> = {
  Table: (props) => <Table {...props} size="small" sx={{ tableLayout: 'fixed', '& td': { wordBreak: 'break-word' } }} />,
  TableHead: forwardRef<HTMLTableSectionElement>((props, ref) => <TableHead {...props} ref={ref} />),
  TableBody: forwardRef<HTMLTableSectionElement>((props, ref) => <TableBody {...props} ref={ref} />),
  TableRow: (props) => <TableRow hover {...props} />,
};

function TransfersPage({ kind }: { kind: Kind }) {
  const t = useT();
  const navigate = useNavigate();
  const location = useLocation();
  const hideIcons = useMediaQuery('(max-width:850px)');
  const allJobs = useTransferStore((s) => s.jobs);
  const refreshJobs = useTransferStore((s) => s.refreshJobs);
  const clearCompleted = useTransferStore((s) => s.clearCompleted);
  const [open, setOpen] = useState<Record<string, boolean>>({});

  useEffect(() => {
    void refreshJobs();
  }, [refreshJobs]);

  const jobs = useMemo(() => allJobs.filter((job) => job.transfer_type === kind), [allJobs, kind]);
  const active = jobs.filter((job) => isActive(job.status));
  const failed = jobs.filter((job) => isFailed(job.status)).length;
  const cancelled = jobs.filter((job) => job.status === 'Cancelled').length;
  const anyFinished = jobs.some((job) => isFinished(job.status));

  const rows = useMemo(() => {
    const { groups, singles } = groupJobs(jobs);
    const list: Row[] = [];
    if (groups.length) {
      list.push({ kind: 'section', label: t('Folders ({count})', { count: groups.length }) });
      for (const group of groups) {
        list.push({ kind: 'group', group });
        if (open[group.id]) for (const job of group.jobs) list.push({ kind: 'job', job, nested: true });
      }
    }
    if (singles.length) {
      list.push({ kind: 'section', label: t('Files ({count})', { count: singles.length }) });
      for (const job of singles) list.push({ kind: 'job', job, nested: false });
    }
    return list;
  }, [jobs, open, t]);

  let summary: string;
  if (active.length) {
    const total = active.reduce((sum, job) => sum + job.total_bytes, 0);
    const processed = active.reduce((sum, job) => sum + job.processed_bytes, 0);
    summary = t('{count} active • {processed} / {total}', {
      count: active.length,
      processed: formatSize(processed),
      total: formatSize(total),
    });
  } else if (kind === 'Upload') {
    summary = t(counted(jobs.length, '{count} total upload', '{count} total uploads'), { count: jobs.length });
  } else {
    summary = t(counted(jobs.length, '{count} total download', '{count} total downloads'), { count: jobs.length });
  }

  const renderRow = (_: number, row: Row): ReactNode => {
    if (row.kind === 'section')
      return (
        <TableCell colSpan={COLUMNS.length} sx={{ bgcolor: 'action.hover', fontWeight: 600 }}>
          {row.label}
        </TableCell>
      );
    if (row.kind === 'group') {
      const toggle = () => setOpen((state) => ({ ...state, [row.group.id]: !state[row.group.id] }));
      return <GroupCells group={row.group} kind={kind} open={Boolean(open[row.group.id])} onToggle={toggle} />;
    }
    return <JobCells job={row.job} kind={kind} nested={row.nested} hideIcons={hideIcons} />;
  };

  return (
    <Box sx={{ p: 3, height: '100%', display: 'flex', flexDirection: 'column', boxSizing: 'border-box' }} data-component="TransfersPage">
      <Tabs value={location.pathname} onChange={(_, value: string) => void navigate(value)} sx={{ mb: 2 }}>
        <Tab value="/downloads" label={t('Downloads')} />
        <Tab value="/uploads" label={t('Uploads')} />
      </Tabs>
      <Box sx={{ display: 'flex', alignItems: 'flex-end', mb: 2 }}>
        <Box sx={{ flex: 1 }}>
          <Typography variant="h5">{kind === 'Upload' ? t('Uploads') : t('Downloads')}</Typography>
          <Typography color="text.secondary" data-testid="transfer-summary">
            {summary}
          </Typography>
        </Box>
        {anyFinished ? (
          <Button variant="outlined" onClick={() => void clearCompleted().catch((error: unknown) => toast.error(errorText(error)))}>
            {t('Clear Finished')}
          </Button>
        ) : null}
      </Box>
      {jobs.length === 0 ? (
        <Box sx={{ textAlign: 'center', py: 8 }}>
          <Typography variant="h6">{kind === 'Upload' ? t('No uploads yet') : t('No downloads yet')}</Typography>
          <Typography color="text.secondary">
            {kind === 'Upload'
              ? t('Upload files to your S3 buckets and they will appear here')
              : t('Download files from your S3 buckets and they will appear here')}
          </Typography>
        </Box>
      ) : (
        <Box sx={{ flex: 1, minHeight: 240 }}>
          <TableVirtuoso
            data={rows}
            components={tableComponents}
            fixedHeaderContent={() => (
              <TableRow sx={{ bgcolor: 'background.paper' }}>
                {COLUMNS.map(([label, width]) => (
                  <TableCell key={label} sx={{ width, fontWeight: 600, bgcolor: 'background.paper' }}>
                    {t(label)}
                  </TableCell>
                ))}
              </TableRow>
            )}
            itemContent={renderRow}
            computeItemKey={(index, row) =>
              row.kind === 'section' ? `s${index}` : row.kind === 'group' ? `g${row.group.id}` : `j${row.job.id}`
            }
          />
        </Box>
      )}
      {failed || cancelled ? (
        <Typography sx={{ mt: 1 }} color="text.secondary">
          <b>
            {failed} {t('failed')}
          </b>
          {cancelled ? ` • ${t('{count} cancelled', { count: cancelled })}` : ''}
        </Typography>
      ) : null}
    </Box>
  );
}

export function DownloadsPage() {
  return <TransfersPage kind="Download" />;
}

export function UploadsPage() {
  return <TransfersPage kind="Upload" />;
}
