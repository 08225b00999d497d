import DeleteIcon from '@mui/icons-material/DeleteOutlineOutlined';
import SettingsIcon from '@mui/icons-material/Tune';
import {
  Alert,
  Box,
  Button,
  Checkbox,
  CircularProgress,
  FormControlLabel,
  IconButton,
  Pagination,
  Paper,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useRef, useState, type ChangeEvent } from 'react';
import { urlImportApi } from './api';
import { errorText } from '../ipc/host';
import type { UrlImportEntry } from '../ipc/records';
import { counted, useT } from '../i18n/translate';
import type { FolderDialogProps } from '../common/dialogProps';
import { BaseDialog, ConfirmDialog } from '../common/dialogs';
import { toast } from '../common/toasts';
import { useProfileStore } from '../common/stores/profiles';
import { useTransferStore } from '../common/stores/transfers';
import {
  DEFAULT_URL_LIMIT,
  entriesToAdd,
  entryProblem,
  gibToBytes,
  ImportError,
  MAX_MANIFEST_BYTES,
  MAX_URL_IMPORTS,
  parseUrlImports,
  type ReplaceMode,
} from './importRules';

const PAGE_SIZE = 10;
const GIB = 1_073_741_824;

export interface UrlImportEditorProps extends FolderDialogProps {
  /** Replace mode: a failed import's key and limits; the one new source URL replaces its source. */
  replace?: ReplaceMode;
}

interface Row {
  id: number;
  entry: UrlImportEntry;
  headersText: string;
  expanded: boolean;
}

function hostOf(url: string): string | null {
  try {
    return new URL(url).host;
  } catch {
    return null;
  }
}

/** Collects web URLs (typed or from a CSV or JSON file), reviews each and queues them as imports. */
export function UrlImportEditor({ open, onClose, bucket, region, prefix, profileId, replace }: UrlImportEditorProps) {
  const t = useT();
  const activeProfileId = useProfileStore((s) => s.activeProfileId);
  const [urlText, setUrlText] = useState('');
  const [rows, setRows] = useState<Row[]>([]);
  const [page, setPage] = useState(1);
  const [error, setError] = useState<string | null>(null);
  const [queueing, setQueueing] = useState(false);
  const [reading, setReading] = useState(false);
  const [askDiscard, setAskDiscard] = useState(false);
  const counter = useRef(0);
  const picker = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!open) return;
    setUrlText('');
    setRows([]);
    setPage(1);
    setError(null);
    setAskDiscard(false);
  }, [open]);

  const add = (entries: UrlImportEntry[]) => {
    try {
      const added = entriesToAdd(entries, rows.length, replace ?? null);
      setRows((current) => [
        ...current,
        ...added.map((entry) => ({ id: ++counter.current, entry, headersText: JSON.stringify(entry.headers, null, 2), expanded: false })),
      ]);
      setUrlText('');
      setError(null);
    } catch (failure) {
      setError(failure instanceof ImportError ? failure.message : errorText(failure));
    }
  };

  const addLinks = () => {
    try {
      add(parseUrlImports(urlText, 'text'));
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const readFile = async (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    event.target.value = '';
    if (!file) return;
    if (file.size > MAX_MANIFEST_BYTES) {
      setError(t('Import file exceeds 2 MiB.'));
      return;
    }
    const lower = file.name.toLowerCase();
    if (!lower.endsWith('.csv') && !lower.endsWith('.json')) {
      setError(t('Choose a CSV or JSON file.'));
      return;
    }
    setReading(true);
    try {
      add(parseUrlImports(await file.text(), lower.endsWith('.csv') ? 'csv' : 'json'));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setReading(false);
    }
  };

  const update = (id: number, change: Partial<Row> | ((row: Row) => Partial<Row>)) =>
    setRows((current) => current.map((row) => (row.id === id ? { ...row, ...(typeof change === 'function' ? change(row) : change) } : row)));
  const updateEntry = (id: number, fields: Partial<UrlImportEntry>) => update(id, (row) => ({ entry: { ...row.entry, ...fields } }));
  const remove = (id: number) => {
    setRows((current) => current.filter((row) => row.id !== id));
    setPage(1);
  };

  const problems = new Map(
    rows.map((row) => [
      row.id,
      entryProblem(
        row.entry,
        row.headersText,
        prefix,
        rows.filter((other) => other.id !== row.id).map((other) => other.entry.path),
      ),
    ]),
  );
  const profileMatches = activeProfileId === profileId;
  const canImport =
    !queueing && !reading && urlText === '' && rows.length > 0 && [...problems.values()].every((p) => p === '') && profileMatches;

  const importFiles = async () => {
    if (!canImport) return;
    setQueueing(true);
    setError(null);
    try {
      const entries = rows.map((row) => ({
        ...row.entry,
        headers: (row.headersText.trim() === '' ? {} : JSON.parse(row.headersText)) as Record<string, string>,
      }));
      const count = await urlImportApi.importUrls(bucket, region, prefix, entries, profileId);
      const transfers = useTransferStore.getState();
      void transfers.refreshJobs();
      transfers.showPanel();
      toast.success(t(counted(count, '{count} URL import queued', '{count} URL imports queued'), { count }), t('Follow progress in Uploads.'));
      onClose();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setQueueing(false);
    }
  };

  const requestClose = () => {
    if (queueing || reading) return;
    if (rows.length > 0 || urlText !== '') setAskDiscard(true);
    else onClose();
  };

  const pages = Math.ceil(rows.length / PAGE_SIZE);
  const shownPage = Math.min(page, Math.max(1, pages));
  const shown = rows.slice((shownPage - 1) * PAGE_SIZE, shownPage * PAGE_SIZE);
  const destination = `s3://${bucket}/${prefix}${replace ? replace.initialPath : ''}`;

  return (
    <>
      <BaseDialog
        open={open}
        onClose={requestClose}
        closeDisabled={queueing || reading}
        maxWidth="md"
        title={replace ? t('Replace import source') : t('Import from URLs')}
        actions={
          <>
            <Button onClick={requestClose} disabled={queueing || reading}>
              {t('Cancel')}
            </Button>
            <Button
              variant="contained"
              disabled={!canImport}
              onClick={() => void importFiles()}
              startIcon={queueing ? <CircularProgress size={14} color="inherit" /> : null}
            >
              {queueing ? t('Queueing...') : t('Import files')}
            </Button>
          </>
        }
      >
        <Typography sx={{ wordBreak: 'break-all', fontWeight: 600 }}>{t('Destination: {path}', { path: destination })}</Typography>
        <Typography variant="body2" color="text.secondary" sx={{ mb: 2 }}>
          {t('Files pass through this computer using temporary disk space. URLs and headers are kept only for this session. Public internet sources only.')}
        </Typography>
        <TextField
          fullWidth
          multiline
          minRows={3}
          maxRows={6}
          label={t('Source URLs')}
          helperText={t('One URL per line. Add links to review before importing. No S3 permissions are changed.')}
          value={urlText}
          onChange={(event) => setUrlText(event.target.value)}
        />
        <Stack direction="row" spacing={1} sx={{ my: 1, alignItems: 'center' }}>
          <Button variant="outlined" disabled={urlText === ''} onClick={addLinks}>
            {t('Add links')}
          </Button>
          <Button variant="outlined" disabled={reading || queueing} onClick={() => picker.current?.click()}>
            {t('Import CSV / JSON')}
          </Button>
          {reading ? <CircularProgress size={18} /> : null}
          <input ref={picker} type="file" hidden accept=".csv,.json" aria-label={t('Import URL file')} onChange={(event) => void readFile(event)} />
        </Stack>
        <Typography variant="caption" color="text.secondary" component="p" sx={{ mb: 1 }}>
          {t(
            'CSV requires a url column. JSON accepts an array of URLs or objects. Optional fields: path, replace, headers, sha256, max_bytes, max_attempts. Up to {count} files / 2 MiB.',
            { count: MAX_URL_IMPORTS },
          )}
        </Typography>
        {error ? (
          <Alert severity="error" sx={{ mb: 1, whiteSpace: 'pre-wrap' }}>
            {error}
          </Alert>
        ) : null}
        {!profileMatches ? (
          <Alert severity="warning" sx={{ mb: 1 }}>
            {t("Switch back to this transfer's connection before importing.")}
          </Alert>
        ) : null}
        {queueing ? <Typography sx={{ mb: 1 }}>{t('Checking replacement destinations and queueing imports...')}</Typography> : null}
        {rows.some((row) => row.entry.replace) ? (
          <Alert severity="warning" sx={{ mb: 1 }}>
            {t('You have allowed replacement for some files. Those files will be replaced only if their destination ETag still matches the queue-time check.')}
          </Alert>
        ) : null}
        {rows.length ? (
          <Typography sx={{ fontWeight: 600, mt: 1 }}>
            {t(counted(rows.length, '{count} file to review', '{count} files to review'), { count: rows.length })}
          </Typography>
        ) : null}
        <Stack spacing={1} sx={{ mt: 1 }}>
          {shown.map((row) => (
            <EntryEditor
              key={row.id}
              row={row}
              problem={problems.get(row.id) ?? ''}
              fixedPath={Boolean(replace)}
              onToggle={() => update(row.id, { expanded: !row.expanded })}
              onRemove={() => remove(row.id)}
              onEntry={(fields) => updateEntry(row.id, fields)}
              onHeaders={(headersText) => update(row.id, { headersText })}
            />
          ))}
        </Stack>
        {pages > 1 ? <Pagination sx={{ mt: 1 }} count={pages} page={shownPage} onChange={(_, value) => setPage(value)} /> : null}
      </BaseDialog>
      <ConfirmDialog
        open={askDiscard}
        title={t('Discard import draft?')}
        message={t('These URLs have not been queued. Discard the draft or keep reviewing.')}
        confirmLabel={t('Discard draft')}
        cancelLabel={t('Keep reviewing')}
        isDestructive
        onConfirm={() => {
          setAskDiscard(false);
          onClose();
        }}
        onCancel={() => setAskDiscard(false)}
      />
    </>
  );
}

interface EntryEditorProps {
  row: Row;
  problem: string;
  fixedPath: boolean;
  onToggle(): void;
  onRemove(): void;
  onEntry(fields: Partial<UrlImportEntry>): void;
  onHeaders(text: string): void;
}

function EntryEditor({ row, problem, fixedPath, onToggle, onRemove, onEntry, onHeaders }: EntryEditorProps) {
  const t = useT();
  const { entry } = row;
  const name = entry.path;
  const [sizeText, setSizeText] = useState(String(entry.max_bytes / GIB));
  return (
    <Paper variant="outlined" sx={{ p: 1.5 }}>
      <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
        <TextField
          size="small"
          fullWidth
          label={t('Destination filename / path')}
          value={entry.path}
          disabled={fixedPath}
          onChange={(event) => onEntry({ path: event.target.value })}
        />
        <IconButton aria-label={name ? t('Configure {name}', { name }) : t('Configure file')} aria-expanded={row.expanded} onClick={onToggle}>
          <SettingsIcon />
        </IconButton>
        <IconButton aria-label={name ? t('Remove {name} from import', { name }) : t('Remove file from import')} onClick={onRemove}>
          <DeleteIcon />
        </IconButton>
      </Stack>
      <Typography variant="caption" color="text.secondary">
        {`${hostOf(entry.url) ?? t('Invalid URL')} · ${entry.replace ? t('Replace only if destination is unchanged') : t('Do not replace existing files')}`}
      </Typography>
      {problem ? (
        <Typography variant="body2" color="error" role="alert">
          {t(problem)}
        </Typography>
      ) : null}
      {row.expanded ? (
        <Stack spacing={1.5} sx={{ mt: 1.5 }}>
          <TextField
            size="small"
            type="password"
            label={t('Source URL')}
            helperText={t('Hidden to protect signed URL tokens. Paste a fresh URL here if it expires.')}
            value={entry.url}
            onChange={(event) => onEntry({ url: event.target.value.trim() })}
          />
          <FormControlLabel
            control={<Checkbox checked={entry.replace} onChange={(event) => onEntry({ replace: event.target.checked })} />}
            label={t('Allow replacement of this destination file')}
          />
          <Box sx={{ display: 'flex', gap: 1, flexWrap: 'wrap' }}>
            <TextField
              size="small"
              type="number"
              label={t('Maximum download size (GiB)')}
              helperText={t('Default {size} GiB. Adjust for large files. Requires available temporary disk space.', { size: DEFAULT_URL_LIMIT / GIB })}
              value={sizeText}
              onChange={(event) => {
                setSizeText(event.target.value);
                onEntry({ max_bytes: gibToBytes(Number(event.target.value)) });
              }}
              sx={{ flex: 1, minWidth: 220 }}
            />
            <TextField
              size="small"
              type="number"
              label={t('Download attempts')}
              helperText={t('1 to 5 attempts, including the first. Only temporary download failures retry automatically.')}
              value={entry.max_attempts}
              onChange={(event) => onEntry({ max_attempts: Number(event.target.value) })}
              sx={{ flex: 1, minWidth: 220 }}
            />
          </Box>
          <TextField
            size="small"
            label={t('Expected SHA-256 (optional)')}
            value={entry.sha256 ?? ''}
            onChange={(event) => onEntry({ sha256: event.target.value === '' ? null : event.target.value })}
          />
          <TextField
            size="small"
            multiline
            minRows={2}
            label={t('Source headers (JSON, optional)')}
            helperText={t('Example: {"Authorization":"Bearer token"}. Headers are not forwarded to another origin on redirects.')}
            value={row.headersText}
            onChange={(event) => onHeaders(event.target.value)}
            slotProps={{ htmlInput: { style: { fontFamily: 'monospace' } } }}
          />
        </Stack>
      ) : null}
    </Paper>
  );
}
