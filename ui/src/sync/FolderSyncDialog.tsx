import {
  Alert,
  Box,
  Button,
  Checkbox,
  FormControlLabel,
  LinearProgress,
  MenuItem,
  Stack,
  TableCell,
  TableRow,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useState } from 'react';
import { syncApi } from './api';
import { errorText, hostFunctions } from '../ipc/host';
import type { FolderSyncPreview } from '../ipc/records';
import { counted, useT } from '../i18n/translate';
import type { FolderDialogProps } from '../common/dialogProps';
import { BaseDialog } from '../common/dialogs';
import { HeadedTable } from '../common/HeadedTable';
import { toast } from '../common/toasts';
import { useLatestRequest } from '../common/useLatestRequest';
import { formatSize } from '../common/format';
import { useTransferStore } from '../common/stores/transfers';
import { actionLabel, patternLines, previewCounts, SYNC_PAGE_SIZE } from './syncRules';
import { syncJobsApi } from '../ipc/api';
import type { Connection } from '../ipc/backupRecords';
import type { FolderPlanPreset } from '../common/backup/folderPlan';
import { folderPlanEditorSlot } from './slots';
import { PATH_WRAP, PathText } from '../common/PathText';

export type FolderSyncDialogProps = FolderDialogProps;

type Running = null | 'preview' | 'start';

/** One list of path patterns, a line each. */
function PatternsField({ label, help, value, onChange }: { label: string; help: string; value: string; onChange(value: string): void }) {
  return (
    <TextField multiline minRows={2} fullWidth label={label} helperText={help} value={value} onChange={(event) => onChange(event.target.value)} />
  );
}

/** Compares a local folder with the folder on view, shows what would upload, and queues it on confirmation. */
export function FolderSyncDialog({ open, onClose, bucket, region, prefix, profileId }: FolderSyncDialogProps) {
  const t = useT();
  const [localPath, setLocalPath] = useState<string | null>(null);
  const [include, setInclude] = useState('');
  const [exclude, setExclude] = useState('');
  const [policy, setPolicy] = useState<'replace' | 'skip'>('replace');
  const [preview, setPreview] = useState<FolderSyncPreview | null>(null);
  const [confirmed, setConfirmed] = useState(false);
  const [running, setRunning] = useState<Running>(null);
  const [error, setError] = useState<string | null>(null);
  const [page, setPage] = useState(0);
  const requests = useLatestRequest();
  const [planEditor, setPlanEditor] = useState<{ preset: FolderPlanPreset; connections: Connection[] } | null>(null);

  useEffect(() => {
    if (!open) return;
    setPlanEditor(null);
    setLocalPath(null);
    setInclude('');
    setExclude('');
    setPolicy('replace');
    setPreview(null);
    setConfirmed(false);
    setRunning(null);
    setError(null);
    setPage(0);
    return requests.stale;
  }, [open, bucket, prefix, profileId, requests]);

  const clearPreview = () => {
    requests.stale();
    setPreview(null);
    setConfirmed(false);
    setError(null);
    setPage(0);
    setRunning(null);
  };

  const chooseFolder = async () => {
    try {
      const open = hostFunctions()?.open;
      if (!open) throw new Error(t('This feature requires the desktop application.'));
      const picked = await open({ title: t('Choose a folder to sync'), directory: true });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      clearPreview();
      setLocalPath(path);
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const runPreview = async () => {
    if (!localPath || running) return;
    const id = requests.next();
    setRunning('preview');
    setError(null);
    setConfirmed(false);
    try {
      const answer = await syncApi.preview(localPath, bucket, region, prefix, profileId, {
        include: patternLines(include),
        exclude: patternLines(exclude),
        skip_existing: policy === 'skip',
      });
      if (!requests.isLatest(id)) return;
      setPreview(answer);
      setPage(0);
    } catch (failure) {
      if (requests.isLatest(id)) setError(errorText(failure));
    } finally {
      if (requests.isLatest(id)) setRunning(null);
    }
  };

  const counts = preview ? previewCounts(preview) : null;
  const canStart = preview !== null && counts !== null && !running && counts.uploads > 0 && (counts.replacements === 0 || confirmed);

  const start = async () => {
    if (!canStart || !preview) return;
    const id = requests.next();
    setRunning('start');
    setError(null);
    try {
      const count = await syncApi.start(preview.id, confirmed, profileId);
      if (!requests.isLatest(id)) return;
      void useTransferStore.getState().refreshJobs();
      toast.success(t(counted(count, '{count} sync upload queued. View progress in Uploads.', '{count} sync uploads queued. View progress in Uploads.'), { count }));
      onClose();
    } catch (failure) {
      if (!requests.isLatest(id)) return;
      // The back end used or dropped the preview: a new one is needed.
      setError(errorText(failure));
      setPreview(null);
      setConfirmed(false);
    } finally {
      if (requests.isLatest(id)) setRunning(null);
    }
  };

  const saveAsPlan = async () => {
    if (!localPath) return;
    let connections: Connection[] = [];
    try {
      connections = await syncJobsApi.listConnections();
    } catch {
      // The editor works without saved connections.
    }
    setPlanEditor({
      connections,
      preset: {
        localPath,
        profileId,
        bucket,
        prefix,
        include: patternLines(include),
        exclude: patternLines(exclude),
        skipExisting: policy === 'skip',
      },
    });
  };

  const entries = preview?.entries ?? [];
  const pages = Math.max(1, Math.ceil(entries.length / SYNC_PAGE_SIZE));
  const shown = entries.slice(page * SYNC_PAGE_SIZE, (page + 1) * SYNC_PAGE_SIZE);
  const onPatterns = (set: (value: string) => void) => (value: string) => {
    set(value);
    clearPreview();
  };

  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      closeDisabled={running === 'start'}
      maxWidth="md"
      title={t('Sync local folder to S3')}
      actions={
        <>
          <Typography variant="caption" color="text.secondary" sx={{ flex: 1, mr: 2 }}>
            {t('Up to 10,000 local files. Symlinks are not followed. Uploads use temporary disk space to verify the previewed content. S3 request and transfer charges may apply.')}
          </Typography>
          <Button onClick={onClose} disabled={running === 'start'}>
            {t('Cancel')}
          </Button>
          {localPath ? (
            <Button disabled={running !== null} onClick={() => void saveAsPlan()}>
              {t('Save as a backup plan…')}
            </Button>
          ) : null}
          <Button variant="outlined" disabled={!localPath || running !== null} onClick={() => void runPreview()}>
            {preview ? t('Refresh preview') : t('Preview changes')}
          </Button>
          <Button variant="contained" disabled={!canStart} onClick={() => void start()}>
            {t('Start sync')}
          </Button>
        </>
      }
    >
      <Typography variant="body2" sx={{ mb: 1 }}>
        {t("Copies this folder's contents into the destination below. Local files and remote-only objects are never deleted. Previewing makes no changes.")}
      </Typography>
      <Typography sx={{ fontWeight: 600, mb: 2, ...PATH_WRAP }}>
        <PathText text={t('Destination: {path}', { path: `s3://${bucket}/${prefix}` })} />
      </Typography>
      <Stack direction="row" spacing={1} sx={{ alignItems: 'center', mb: 2 }}>
        <Button variant="outlined" onClick={() => void chooseFolder()} disabled={running !== null}>
          {t('Choose folder')}
        </Button>
        <Typography sx={PATH_WRAP} color={localPath ? 'text.primary' : 'text.secondary'}>
          {localPath ? <PathText text={localPath} /> : t('No local folder selected')}
        </Typography>
      </Stack>
      <Stack direction={{ xs: 'column', sm: 'row' }} spacing={2} sx={{ mb: 1 }}>
        <PatternsField label={t('Include patterns')} help={t('One per line. Empty includes all files.')} value={include} onChange={onPatterns(setInclude)} />
        <PatternsField label={t('Exclude patterns')} help={t('One per line. Exclusions take priority.')} value={exclude} onChange={onPatterns(setExclude)} />
      </Stack>
      <Typography variant="caption" color="text.secondary" component="p" sx={{ mb: 2 }}>
        {t('Case-sensitive paths relative to the chosen folder. Use *.txt for its root, **/*.txt for all levels, or cache/** for a folder. Blank lines are ignored; spaces are literal.')}
      </Typography>
      <TextField
        select
        size="small"
        label={t('Existing objects')}
        value={policy}
        onChange={(event) => {
          setPolicy(event.target.value as 'replace' | 'skip');
          clearPreview();
        }}
        sx={{ mb: 2, minWidth: 320 }}
      >
        <MenuItem value="replace">{t('Replace changed files after confirmation')}</MenuItem>
        <MenuItem value="skip">{t('Skip all existing objects')}</MenuItem>
      </TextField>
      {running === 'preview' ? (
        <Box sx={{ mb: 2 }}>
          <Typography variant="body2">{t('Reading local files and comparing S3 objects. Large folders may take a few minutes.')}</Typography>
          <LinearProgress />
        </Box>
      ) : null}
      {running === 'start' ? <Typography sx={{ mb: 2 }}>{t('Queueing sync uploads...')}</Typography> : null}
      {error ? (
        <Alert severity="error" sx={{ mb: 2 }}>
          {error}
        </Alert>
      ) : null}
      {preview && counts ? (
        <>
          <Typography sx={{ mb: 0.5 }}>
            {t('{new} new, {changed} changed, {unverified} unverified, {unchanged} unchanged, {filtered} filtered, {skipped} skipped. Upload: {size}.', {
              new: preview.new_files,
              changed: preview.changed_files,
              unverified: preview.unverified_files,
              unchanged: preview.unchanged_files,
              filtered: preview.filtered_files ?? 0,
              skipped: preview.skipped_files ?? 0,
              size: formatSize(preview.upload_bytes),
            })}
          </Typography>
          <Typography variant="body2" color="text.secondary" sx={{ mb: 1 }}>
            {t(
              counted(
                preview.remote_only_files,
                '{count} remote-only object will be kept. Preview expires after 15 minutes.',
                '{count} remote-only objects will be kept. Preview expires after 15 minutes.',
              ),
              { count: preview.remote_only_files },
            )}
          </Typography>
          {preview.unverified_files > 0 ? (
            <Alert severity="warning" sx={{ mb: 1 }}>
              {t('Some objects have no comparable content hash, including multipart or KMS-encrypted objects. They will be uploaded again, even if their contents may match.')}
            </Alert>
          ) : null}
          {counts.uploads === 0 ? (
            <Alert severity="info" sx={{ mb: 1 }}>
              {entries.length
                ? t('No uploads are needed with these rules. Review the actions below.')
                : t('This local folder contains no files. Nothing to upload.')}
            </Alert>
          ) : null}
          {entries.length ? (
            <HeadedTable label={t('Sync preview')} columns={[t('Object'), t('Action'), t('Size')]}>
              {shown.map((entry) => (
                <TableRow key={entry.key}>
                  <TableCell sx={PATH_WRAP}>
                    <PathText text={entry.key} />
                  </TableCell>
                  <TableCell>{actionLabel(entry.action, t)}</TableCell>
                  <TableCell sx={{ whiteSpace: 'nowrap' }}>{formatSize(entry.size)}</TableCell>
                </TableRow>
              ))}
            </HeadedTable>
          ) : null}
          {entries.length > SYNC_PAGE_SIZE ? (
            <Stack direction="row" spacing={1} sx={{ alignItems: 'center', mt: 1 }}>
              <Button size="small" disabled={page === 0} onClick={() => setPage(page - 1)}>
                {t('Previous')}
              </Button>
              <Typography variant="body2">{t('Page {page} of {total}', { page: page + 1, total: pages })}</Typography>
              <Button size="small" disabled={page >= pages - 1} onClick={() => setPage(page + 1)}>
                {t('Next')}
              </Button>
            </Stack>
          ) : null}
          {counts.replacements > 0 ? (
            <FormControlLabel
              sx={{ mt: 1 }}
              control={
                <Checkbox
                  checked={confirmed}
                  disabled={running !== null}
                  onChange={(event) => setConfirmed(event.target.checked)}
                  slotProps={{ input: { 'aria-label': t('Confirm replacement of existing objects') } }}
                />
              }
              label={t(
                counted(
                  counts.replacements,
                  'Replace {count} existing object with this local file. Without bucket versioning, previous contents may not be recoverable.',
                  'Replace {count} existing objects with these local files. Without bucket versioning, previous contents may not be recoverable.',
                ),
                { count: counts.replacements },
              )}
            />
          ) : null}
        </>
      ) : null}
      {planEditor ? (
        <folderPlanEditorSlot.Render
          preset={planEditor.preset}
          connections={planEditor.connections}
          onClose={() => setPlanEditor(null)}
          onSaved={(plan) => {
            setPlanEditor(null);
            toast.success(t('{name} saved. Manage it under Backup & recovery.', { name: plan.spec.name }));
          }}
        />
      ) : null}
    </BaseDialog>
  );
}
