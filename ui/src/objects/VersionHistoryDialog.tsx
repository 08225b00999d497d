import { Alert, Box, Button, Checkbox, FormControlLabel, Stack, TableCell, TableRow, TextField, Typography } from '@mui/material';
import { useEffect, useState } from 'react';
import { versionsApi } from './api';
import { errorText } from '../ipc/host';
import type { ObjectVersion, VersionCursor, VersionHistory } from '../ipc/records';
import { localeTag, useLanguage, useT } from '../i18n/translate';
import { BaseDialog } from '../common/dialogs';
import { HeadedTable } from '../common/HeadedTable';
import { toast } from '../common/toasts';
import { useLatestRequest } from '../common/useLatestRequest';
import { formatSize } from '../common/format';
import { useTransferStore } from '../common/stores/transfers';
import { HISTORY_PAGE_LIMIT, isRepeatedCursor, versionState } from './historyRules';
import { DialogStatus } from '../common/BusyLine';
import type { BucketDialogProps } from '../common/dialogProps';
import { PATH_WRAP, PathText } from '../common/PathText';

export interface VersionHistoryDialogProps extends BucketDialogProps {
  region: string;
  /** The profile the history belongs to; calls are refused once another profile is active. */
  profileId: string;
  /** The single selected key, else the folder on view. */
  initialKey: string;
}

type Busy = null | 'loading' | 'restoring';

function modifiedText(modified: string | null, language: string, fallback: string): string {
  const time = modified ? Date.parse(modified) : Number.NaN;
  return Number.isNaN(time) ? fallback : new Date(time).toLocaleString(localeTag(language));
}

/** The versions of one exact key, with a guarded restore of an older one as a new current version. */
export function VersionHistoryDialog({ open, onClose, bucket, region, profileId, initialKey }: VersionHistoryDialogProps) {
  const t = useT();
  const language = useLanguage();
  const [key, setKey] = useState(initialKey);
  const [pages, setPages] = useState<VersionHistory[]>([]);
  const [page, setPage] = useState(0);
  const [selected, setSelected] = useState<string | null>(null);
  const [confirmed, setConfirmed] = useState(false);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  const requests = useLatestRequest();

  const reset = () => {
    setPages([]);
    setPage(0);
    setSelected(null);
    setConfirmed(false);
  };

  const load = (more: boolean) => {
    if (busy) return;
    const id = requests.next();
    const cursor: VersionCursor | null = more ? (pages[pages.length - 1]?.next ?? null) : null;
    setBusy('loading');
    setError(null);
    if (!more) reset();
    versionsApi
      .list(bucket, region, key, cursor, profileId)
      .then((loaded) => {
        if (!requests.isLatest(id)) return;
        const known = more ? pages : [];
        if (isRepeatedCursor(loaded.next, known)) throw new Error(t('History cursor repeated. Refresh history.'));
        setPages([...known, loaded]);
        setPage(known.length);
        setSelected(null);
        setConfirmed(false);
      })
      .catch((failure: unknown) => {
        if (requests.isLatest(id)) setError(errorText(failure));
      })
      .finally(() => {
        if (requests.isLatest(id)) setBusy(null);
      });
  };

  useEffect(() => {
    if (!open) return;
    setKey(initialKey);
    reset();
    setError(null);
    setBusy(null);
    if (initialKey && !initialKey.endsWith('/')) {
      // The first page of a file's history loads by itself.
      const id = requests.next();
      setBusy('loading');
      versionsApi
        .list(bucket, region, initialKey, null, profileId)
        .then((loaded) => {
          if (requests.isLatest(id)) setPages([loaded]);
        })
        .catch((failure: unknown) => {
          if (requests.isLatest(id)) setError(errorText(failure));
        })
        .finally(() => {
          if (requests.isLatest(id)) setBusy(null);
        });
    }
    return requests.stale;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, bucket, region, profileId, initialKey]);

  const first = pages[0];
  const versioning = first?.versioning ?? '';
  const enabled = versioning === 'Enabled';
  const current = first?.versions.find((v) => v.is_latest) ?? null;
  const shown = pages[page];
  const lastLoaded = page === pages.length - 1;
  const limitReached = pages.length >= HISTORY_PAGE_LIMIT && Boolean(pages[pages.length - 1]?.next);
  const canNext = !busy && (!lastLoaded || (Boolean(shown?.next) && pages.length < HISTORY_PAGE_LIMIT));
  const selectable = (version: ObjectVersion) => !busy && !version.is_latest && !version.is_delete_marker && current !== null && enabled;
  const canRestore = selected !== null && current !== null && confirmed && !busy && enabled;

  const goTo = (target: number) => {
    setPage(target);
    setSelected(null);
    setConfirmed(false);
  };

  const restore = async () => {
    if (!canRestore || !current || !selected) return;
    const id = requests.next();
    setBusy('restoring');
    setError(null);
    try {
      await versionsApi.restore(bucket, region, key, selected, current.version_id, true, profileId);
      if (!requests.isLatest(id)) return;
      void useTransferStore.getState().refreshJobs();
      toast.success(t('Version restore queued. View progress in Uploads.'));
      onClose();
    } catch (failure) {
      if (!requests.isLatest(id)) return;
      setError(errorText(failure));
      reset();
    } finally {
      if (requests.isLatest(id)) setBusy(null);
    }
  };

  const versioningWarning =
    first && !enabled
      ? versioning === 'Suspended'
        ? t('Bucket versioning is suspended. History is read-only. Restore requires versioning to be enabled through your storage provider.')
        : versioning === 'Disabled'
          ? t('Bucket versioning is disabled. History is read-only. Restore requires versioning to be enabled through your storage provider.')
          : t('Bucket versioning is {status}. History is read-only. Restore requires versioning to be enabled through your storage provider.', {
              status: versioning.toLowerCase(),
            })
      : null;

  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      closeDisabled={busy === 'restoring'}
      maxWidth="md"
      title={t('Version history')}
      actions={
        <>
          <Typography variant="caption" color="text.secondary" sx={{ flex: 1, mr: 2 }}>
            {t(
              "Restores contents and content metadata. For an existing object, current permissions, tags, encryption and retention are kept; for a deleted object, bucket defaults apply. Uses temporary disk space and this computer's connection. Request and transfer charges may apply.",
            )}
          </Typography>
          <Button onClick={onClose} disabled={busy === 'restoring'}>
            {t('Close')}
          </Button>
          <Button variant="contained" disabled={!canRestore} onClick={() => void restore()}>
            {t('Restore selected version')}
          </Button>
        </>
      }
    >
      <Stack direction="row" spacing={1} sx={{ alignItems: 'flex-start', mb: 1 }}>
        <TextField
          fullWidth
          size="small"
          label={t('Exact object key')}
          helperText={t('Enter the full key, including folders, to find existing or deleted objects.')}
          value={key}
          onChange={(event) => {
            requests.stale();
            setKey(event.target.value);
            reset();
            setError(null);
            setBusy(null);
          }}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && key) load(false);
          }}
        />
        <Button variant="outlined" onClick={() => load(false)} disabled={!key || busy !== null} sx={{ whiteSpace: 'nowrap', mt: 0.25 }}>
          {pages.length ? t('Refresh') : t('Load history')}
        </Button>
      </Stack>
      <Typography variant="body2" color="text.secondary" sx={{ mb: 1, ...PATH_WRAP }}>
        <PathText text={t('Object: s3://{bucket}/{key}', { bucket, key })} />
      </Typography>
      <DialogStatus
        busy={busy === null ? null : busy === 'loading' ? t('Reading version history...') : t('Checking the selected version and queueing restore...')}
        error={error}
      />
      {versioningWarning ? (
        <Alert severity="warning" sx={{ mb: 1 }}>
          {versioningWarning}
        </Alert>
      ) : null}
      {current?.is_delete_marker ? (
        <Alert severity="info" sx={{ mb: 1 }}>
          {t('This object is currently deleted. Select an older data version to recover its contents without removing the delete marker.')}
        </Alert>
      ) : null}
      {shown ? (
        shown.versions.length ? (
          <HeadedTable label={t('Object versions')} columns={[t('Version ID'), t('State'), t('Modified'), t('Size'), t('Restore')]}>
            {shown.versions.map((version) => (
              <TableRow key={version.version_id} selected={selected === version.version_id}>
                <TableCell sx={{ fontFamily: 'monospace', wordBreak: 'break-all' }}>{version.version_id}</TableCell>
                <TableCell>{t(versionState(version))}</TableCell>
                <TableCell>{modifiedText(version.modified, language, t('Not provided'))}</TableCell>
                <TableCell sx={{ whiteSpace: 'nowrap' }}>
                  {version.size === null ? <span aria-label={t('Not applicable')}>N/A</span> : formatSize(version.size)}
                </TableCell>
                <TableCell>
                  <Button
                    size="small"
                    variant={selected === version.version_id ? 'contained' : 'outlined'}
                    aria-label={t('Select version {id}', { id: version.version_id })}
                    disabled={!selectable(version)}
                    onClick={() => {
                      setSelected(version.version_id);
                      setConfirmed(false);
                    }}
                  >
                    {selected === version.version_id ? t('Selected') : t('Select')}
                  </Button>
                </TableCell>
              </TableRow>
            ))}
          </HeadedTable>
        ) : (
          <Typography color="text.secondary">{t('No versions found for this exact key on this page.')}</Typography>
        )
      ) : null}
      {pages.length ? (
        <Stack direction="row" spacing={1} sx={{ alignItems: 'center', mt: 1 }}>
          <Button size="small" disabled={page === 0 || busy !== null} onClick={() => goTo(page - 1)}>
            {t('Previous')}
          </Button>
          <Typography variant="body2">{t('Page {page}', { page: page + 1 })}</Typography>
          <Button size="small" disabled={!canNext} onClick={() => (lastLoaded ? load(true) : goTo(page + 1))}>
            {t('Next')}
          </Button>
        </Stack>
      ) : null}
      {limitReached ? (
        <Alert severity="info" sx={{ mt: 1 }}>
          {t("Loaded the 10,000-entry history limit. Use your provider's tools to inspect older versions.")}
        </Alert>
      ) : null}
      {selected ? (
        <Box sx={{ mt: 2 }}>
          <Typography sx={{ wordBreak: 'break-all' }}>{t('Restore version: {id}', { id: selected })}</Typography>
          <FormControlLabel
            control={<Checkbox checked={confirmed} disabled={busy !== null} onChange={(event) => setConfirmed(event.target.checked)} />}
            label={t('Create a new current version from the selected contents. Existing versions and delete markers will not be deleted.')}
          />
        </Box>
      ) : null}
    </BaseDialog>
  );
}
