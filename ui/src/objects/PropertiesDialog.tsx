import { Alert, Autocomplete, Button, Tab, Table, TableBody, TableCell, TableRow, Tabs, TextField, Typography } from '@mui/material';
import { useEffect, useState } from 'react';
import { operationsApi } from '../ipc/api';
import { errorText } from '../ipc/host';
import type { ObjectMetadata } from '../ipc/records';
import { useLanguage, useT } from '../i18n/translate';
import { BaseDialog } from '../common/dialogs';
import { toast } from '../common/toasts';
import { useLatestRequest } from '../common/useLatestRequest';
import { formatSize, lastPart } from '../common/format';
import { BusyLine } from '../common/BusyLine';
import { formatDate } from '../common/formatDate';
import type { ObjectDialogProps } from '../common/dialogProps';

export const SUGGESTED_CONTENT_TYPES = [
  'text/html',
  'text/plain',
  'text/css',
  'text/csv',
  'application/json',
  'application/javascript',
  'application/xml',
  'application/pdf',
  'application/octet-stream',
  'image/jpeg',
  'image/png',
  'image/svg+xml',
  'audio/mpeg',
  'video/mp4',
];

export type PropertiesDialogProps = ObjectDialogProps;

/** Metadata of one object, and its content type to change. */
/** The local time, as the object list shows it, with the server's own text beside it. */
function ModifiedTime({ received }: { received: string | null | undefined }) {
  const language = useLanguage();
  if (!received) return null;
  const local = formatDate(received, language);
  if (local === '—') return <>{received}</>;
  return (
    <>
      {local}{' '}
      <Typography component="span" variant="body2" color="text.secondary">
        ({received})
      </Typography>
    </>
  );
}

export function PropertiesDialog({ open, onClose, bucket, region, objectKey: key }: PropertiesDialogProps) {
  const t = useT();
  const [tab, setTab] = useState(0);
  const [metadata, setMetadata] = useState<ObjectMetadata | null>(null);
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [contentType, setContentType] = useState('');
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const requests = useLatestRequest();

  const load = () => {
    const id = requests.next();
    setLoading(true);
    setLoadError(null);
    operationsApi.getObjectMetadata(bucket, region, key).then(
      (loaded) => {
        if (!requests.isLatest(id)) return;
        setMetadata(loaded);
        setContentType(loaded.content_type ?? 'application/octet-stream');
        setLoading(false);
      },
      (failure: unknown) => {
        if (!requests.isLatest(id)) return;
        const text = errorText(failure);
        setLoadError(
          text.includes('Access Denied') || text.includes('403')
            ? t('Access Denied: You do not have permission to view metadata.')
            : t('Failed to load properties: {error}', { error: text }),
        );
        setLoading(false);
      },
    );
  };

  useEffect(() => {
    if (!open) return;
    setMetadata(null);
    setSaveError(null);
    load();
    return requests.stale;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, bucket, region, key]);

  const close = () => {
    setTab(0);
    onClose();
  };

  const typed = contentType.trim();
  const canSave = metadata !== null && typed !== '' && typed !== metadata.content_type && !saving;

  const save = async () => {
    setSaving(true);
    setSaveError(null);
    try {
      await operationsApi.setObjectContentType(bucket, region, key, typed);
      load();
      toast.success(t('Content-Type updated'), t('{key} now uses {contentType}', { key, contentType: typed }));
    } catch (failure) {
      setSaveError(errorText(failure));
    } finally {
      setSaving(false);
    }
  };

  const rows: Array<[string, React.ReactNode]> = metadata
    ? [
        [t('Key'), metadata.key],
        [t('Size'), formatSize(metadata.size)],
        [
          t('Content Type'),
          <Autocomplete
            key="type"
            freeSolo
            size="small"
            options={SUGGESTED_CONTENT_TYPES}
            inputValue={contentType}
            onInputChange={(_, value) => setContentType(value)}
            renderInput={(params) => (
              <TextField {...params} placeholder="application/octet-stream" slotProps={{ ...params.slotProps, htmlInput: { ...params.slotProps.htmlInput, 'aria-label': t('Object Content-Type') } }} />
            )}
          />,
        ],
        [t('Modified'), <ModifiedTime key="modified" received={metadata.last_modified} />],
        [t('ETag (MD5)'), metadata.e_tag ?? '-'],
        [t('Storage Class'), metadata.storage_class ?? 'STANDARD'],
      ]
    : [];
  const userMetadata = Object.entries(metadata?.user_metadata ?? {});

  return (
    <BaseDialog
      open={open}
      onClose={close}
      closeDisabled={saving}
      maxWidth="md"
      title={t('Properties: {name}', { name: lastPart(key) })}
      actions={
        <>
          <Button onClick={close} disabled={saving}>
            {t('Close')}
          </Button>
          <Button variant="contained" onClick={() => void save()} disabled={!canSave}>
            {saving ? t('Saving…') : t('Save Content-Type')}
          </Button>
        </>
      }
    >
      {loading && !metadata ? (
        <BusyLine text={t('Loading metadata...')} />
      ) : null}
      {loadError ? <Alert severity="error">{loadError}</Alert> : null}
      {metadata ? (
        <>
          <Tabs value={tab} onChange={(_, value: number) => setTab(value)} sx={{ mb: 1 }}>
            <Tab label={t('General')} />
            <Tab label={t('Metadata')} />
          </Tabs>
          {tab === 0 ? (
            <>
              <Table size="small">
                <TableBody>
                  {rows.map(([label, value]) => (
                    <TableRow key={label}>
                      <TableCell component="th" sx={{ width: 160, fontWeight: 600 }}>
                        {label}
                      </TableCell>
                      <TableCell sx={{ wordBreak: 'break-all' }}>{value}</TableCell>
                    </TableRow>
                  ))}
                </TableBody>
              </Table>
              <Typography variant="caption" color="text.secondary" component="p" sx={{ mt: 1 }}>
                {t('Updating Content-Type copies the object in place to replace its metadata. Versioned buckets may create a new object version.')}
              </Typography>
              {saveError ? (
                <Alert severity="error" sx={{ mt: 1 }}>
                  {saveError}
                </Alert>
              ) : null}
            </>
          ) : userMetadata.length ? (
            <Table size="small">
              <TableBody>
                {userMetadata.map(([name, value]) => (
                  <TableRow key={name}>
                    <TableCell component="th" sx={{ fontWeight: 600, wordBreak: 'break-all' }}>
                      {name}
                    </TableCell>
                    <TableCell sx={{ wordBreak: 'break-all' }}>{value}</TableCell>
                  </TableRow>
                ))}
              </TableBody>
            </Table>
          ) : (
            <Typography color="text.secondary">{t('No user metadata found.')}</Typography>
          )}
        </>
      ) : null}
    </BaseDialog>
  );
}
