import ExpandLessIcon from '@mui/icons-material/ExpandLess';
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import VisibilityOffIcon from '@mui/icons-material/VisibilityOff';
import { Box, Button, IconButton, LinearProgress, Paper, Tooltip, Typography } from '@mui/material';
import { memo, useCallback, useEffect, useState } from 'react';
import { useLocation } from 'react-router';
import { useT } from '../i18n/translate';
import type { TransferJob } from '../ipc/records';
import { errorText } from '../ipc/host';
import { STATUS_BAR_HEIGHT, TRANSFER_PANEL_SPACE_VAR } from '../common/constants';
import { toast } from '../common/toasts';
import { displayLocation, folderOf, formatTransferSpeed, lastPart, s3Uri } from '../common/format';
import { failureMessage, isActive, isFinished } from '../common/transferStatus';
import { hasUnknownTotal, isFinishing, jobPercent, totalTransferSpeed, transferPhaseLabel, transferSpeed } from './format';
import { StatusIcon } from './StatusIcon';
import { useTransferStore } from '../common/stores/transfers';
import { DestinationActions } from './TransferActions';

const PANEL_ROWS = 8;
const TRANSFER_PAGES = ['/uploads', '/downloads'];
const PANEL_GAP = 12;
const PANEL_RIGHT = 16;

/** Tells the page area how much of the window's width the panel takes while it is shown. */
function usePanelSpace() {
  return useCallback((node: HTMLElement | null) => {
    if (!node) return;
    const root = document.documentElement.style;
    const measure = () => root.setProperty(TRANSFER_PANEL_SPACE_VAR, `${node.offsetWidth + PANEL_RIGHT + PANEL_GAP}px`);
    measure();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    observer?.observe(node);
    return () => {
      observer?.disconnect();
      root.removeProperty(TRANSFER_PANEL_SPACE_VAR);
    };
  }, []);
}

// Rows redraw only when their own job changes.
const PanelRow = memo(function PanelRow({ job }: { job: TransferJob }) {
  const t = useT();
  const failure = failureMessage(job.status);
  const unknown = hasUnknownTotal(job);
  const running = job.status === 'InProgress';
  const finishing = isFinishing(job);
  const upload = job.transfer_type === 'Upload';
  return (
    <Box sx={{ px: 1.5, py: 0.75, borderTop: 1, borderColor: 'divider' }} data-testid="transfer-row">
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <StatusIcon job={job} />
        <Tooltip title={failure ?? s3Uri(job.bucket, job.key)}>
          <Typography variant="body2" noWrap sx={{ flex: 1, minWidth: 0 }}>
            {lastPart(job.key) || job.key}
          </Typography>
        </Tooltip>
        {upload && job.status === 'Completed' ? <DestinationActions job={job} /> : null}
        <Typography variant="caption" color="text.secondary" sx={{ whiteSpace: 'nowrap' }}>
          {finishing ? t('Finishing…') : null}
          {running && !finishing ? `${formatTransferSpeed(transferSpeed(job))} · ` : ''}
          {finishing ? null : unknown ? t('Unknown') : `${Math.round(jobPercent(job))}%`}
        </Typography>
      </Box>
      {upload ? (
        <Typography variant="caption" color="text.secondary" noWrap component="div">
          {t('To {path}', { path: displayLocation(job.bucket, folderOf(job.key)) })}
          {running && job.phase ? ` · ${transferPhaseLabel(job.phase)}` : ''}
        </Typography>
      ) : null}
      <LinearProgress
        variant={(unknown && running) || finishing ? 'indeterminate' : 'determinate'}
        value={jobPercent(job)}
        color={failure ? 'error' : job.status === 'Completed' ? 'success' : 'primary'}
        sx={{ height: 3, borderRadius: 2, mt: 0.5 }}
      />
      {failure ? (
        <Typography variant="caption" color="error" component="div" sx={{ wordBreak: 'break-word' }}>
          {failure}
        </Typography>
      ) : null}
    </Box>
  );
});

/** The floating list of transfers on every page. */
export const TransferPanel = memo(function TransferPanel() {
  const t = useT();
  const jobs = useTransferStore((s) => s.jobs);
  // The uploads and downloads pages list the same rows with room to spare: there the panel keeps to
  // its header and leaves the page its height, unless it is opened there.
  const { pathname } = useLocation();
  const onTransferPage = TRANSFER_PAGES.includes(pathname);
  const [openedThere, setOpenedThere] = useState(false);
  useEffect(() => {
    if (!onTransferPage) setOpenedThere(false);
  }, [onTransferPage]);
  const storedOpen = useTransferStore((s) => s.isPanelOpen);
  const isOpen = onTransferPage ? openedThere : storedOpen;
  const isHidden = useTransferStore((s) => s.isPanelHidden);
  const togglePanel = useTransferStore((s) => s.togglePanel);
  const hide = useTransferStore((s) => s.hidePanel);
  const clearCompleted = useTransferStore((s) => s.clearCompleted);
  const panelRef = usePanelSpace();
  const toggle = onTransferPage ? () => setOpenedThere(!isOpen) : togglePanel;
  if (jobs.length === 0 || isHidden) return null;

  const active = jobs.filter((job) => isActive(job.status));
  const finished = jobs.filter((job) => isFinished(job.status));
  const rows = [...active, ...jobs.filter((job) => !isActive(job.status))].slice(0, PANEL_ROWS);
  const speeds = (['Upload', 'Download'] as const)
    .filter((type) => active.some((job) => job.transfer_type === type))
    .map((type) => {
      const speed = formatTransferSpeed(totalTransferSpeed(active, type));
      return type === 'Upload' ? t('Upload: {speed}', { speed }) : t('Download: {speed}', { speed });
    });

  return (
    <Paper
      ref={panelRef}
      elevation={6}
      sx={{ position: 'fixed', right: PANEL_RIGHT, bottom: STATUS_BAR_HEIGHT + PANEL_GAP, width: 320, zIndex: 1300, overflow: 'hidden' }}
      data-component="TransferPanel"
    >
      <Box sx={{ display: 'flex', alignItems: 'center', px: 1.5, py: 0.75, cursor: 'pointer' }} onClick={toggle}>
        <Box sx={{ flex: 1 }}>
          <Typography variant="subtitle2">{t('Transfers')}</Typography>
          <Typography variant="caption" color="text.secondary">
            {active.length
              ? t('{count} active', { count: active.length })
              : t('{count} finished', { count: finished.length })}
            {speeds.length ? ` · ${speeds.join(' · ')}` : ''}
          </Typography>
        </Box>
        <IconButton size="small" aria-label={isOpen ? t('Collapse transfers') : t('Expand transfers')}>
          {isOpen ? <ExpandMoreIcon fontSize="small" /> : <ExpandLessIcon fontSize="small" />}
        </IconButton>
        <Tooltip title={t('Hide transfers')}>
          <IconButton
            size="small"
            aria-label={t('Hide transfers')}
            onClick={(event) => {
              event.stopPropagation();
              hide();
            }}
          >
            <VisibilityOffIcon fontSize="small" />
          </IconButton>
        </Tooltip>
      </Box>
      {isOpen ? (
        <>
          <Box sx={{ maxHeight: 200, overflowY: 'auto' }}>
            {rows.map((job) => (
              <PanelRow key={job.id} job={job} />
            ))}
          </Box>
          {finished.length ? (
            <Box sx={{ borderTop: 1, borderColor: 'divider', textAlign: 'right' }}>
              <Button size="small" onClick={() => void clearCompleted().catch((error: unknown) => toast.error(errorText(error)))}>
                {t('Clear finished')}
              </Button>
            </Box>
          ) : null}
        </>
      ) : null}
    </Paper>
  );
});
