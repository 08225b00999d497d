import { Alert, Box, Button, Pagination, Stack, TextField, Typography } from '@mui/material';
import { useEffect, useState } from 'react';
import { publicUrlApi } from './api';
import { copyToClipboard } from '../ipc/client';
import { errorText } from '../ipc/host';
import { useT } from '../i18n/translate';
import { BaseDialog } from '../common/dialogs';
import { useLatestRequest } from '../common/useLatestRequest';
import type { BucketDialogProps } from '../common/dialogProps';
import { publicUrlProblem } from './publicUrlRule';

const PAGE_SIZE = 10;

export interface PublicUrlsDialogProps extends BucketDialogProps {
  /** One or more files (not folders). */
  keys: string[];
  profileId: string;
}

/** Public links of a few files from the profile's settings, editable for this copy only. */
export function PublicUrlsDialog({ open, onClose, bucket, region, keys, profileId }: PublicUrlsDialogProps) {
  const t = useT();
  const [defaults, setDefaults] = useState<string[]>([]);
  const [fields, setFields] = useState<string[]>([]);
  const [checks, setChecks] = useState<Record<number, string>>({});
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [page, setPage] = useState(1);
  const requests = useLatestRequest();
  const keyList = keys.join('\n');

  useEffect(() => {
    if (!open) return;
    const id = requests.next();
    setDefaults([]);
    setFields([]);
    setChecks({});
    setError(null);
    setCopied(false);
    setPage(1);
    setWorking(true);
    publicUrlApi
      .publicUrls(bucket, region, keys, profileId)
      .then((urls) => {
        if (!requests.isLatest(id)) return;
        setDefaults(urls);
        setFields(urls);
      })
      .catch((failure: unknown) => {
        if (requests.isLatest(id)) setError(errorText(failure));
      })
      .finally(() => {
        if (requests.isLatest(id)) setWorking(false);
      });
    return requests.stale;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, bucket, region, keyList, profileId]);

  const problems = fields.map((field) => publicUrlProblem(field));
  const anyInvalid = problems.some((problem) => problem !== null);

  const edit = (index: number, value: string) => {
    setFields((current) => current.map((field, i) => (i === index ? value : field)));
    setChecks(({ [index]: _dropped, ...rest }) => rest);
    setCopied(false);
  };

  const check = async (index: number) => {
    const id = requests.next();
    setWorking(true);
    try {
      const answer = await publicUrlApi.checkPublicUrl(bucket, region, keys[index]!, profileId, fields[index]!);
      if (requests.isLatest(id)) setChecks((current) => ({ ...current, [index]: answer }));
    } catch (failure) {
      if (requests.isLatest(id)) setChecks((current) => ({ ...current, [index]: errorText(failure) }));
    } finally {
      if (requests.isLatest(id)) setWorking(false);
    }
  };

  const copy = async () => {
    const id = requests.next();
    setWorking(true);
    setError(null);
    try {
      const overrides = Object.fromEntries(keys.map((key, index) => [key, fields[index] ?? '']));
      const urls = await publicUrlApi.publicUrls(bucket, region, keys, profileId, overrides);
      if (!requests.isLatest(id)) return;
      await copyToClipboard(urls.join('\n'));
      setCopied(true);
    } catch (failure) {
      if (requests.isLatest(id)) setError(errorText(failure));
    } finally {
      if (requests.isLatest(id)) setWorking(false);
    }
  };

  const pages = Math.ceil(fields.length / PAGE_SIZE);
  const first = (page - 1) * PAGE_SIZE;
  const copyLabel = copied ? t('Copied') : keys.length === 1 ? t('Copy URL') : t('Copy {count} URLs', { count: keys.length });

  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      maxWidth="md"
      title={keys.length === 1 ? t('Copy public URL') : t('Copy public URLs')}
      actions={
        <>
          {working ? <Typography variant="caption" sx={{ mr: 'auto', ml: 1 }}>{t('Working...')}</Typography> : null}
          <Button onClick={onClose}>{t('Close')}</Button>
          <Button variant="contained" disabled={working || anyInvalid || fields.length === 0} onClick={() => void copy()}>
            {copyLabel}
          </Button>
        </>
      }
    >
      <Typography variant="body2" sx={{ mb: 1 }}>
        {t(
          'Connection and bucket settings provide defaults. You can change any URL below for this copy only, including its host and path. Multiple URLs are copied one per line.',
        )}
      </Typography>
      <Alert severity="info" sx={{ mb: 2 }}>
        {t(
          'These links do not grant access. Files must already be public through S3 or your CDN. Access checks send an anonymous HEAD request only when you choose Check access.',
        )}
      </Alert>
      {error ? (
        <Alert severity="error" sx={{ mb: 2 }}>
          {error}
        </Alert>
      ) : null}
      <Stack spacing={2}>
        {fields.slice(first, first + PAGE_SIZE).map((field, offset) => {
          const index = first + offset;
          const problem = problems[index];
          return (
            <Box key={keys[index]}>
              <Typography variant="caption" color="text.secondary" sx={{ wordBreak: 'break-all' }}>
                {keys[index]}
              </Typography>
              <TextField
                fullWidth
                size="small"
                label={t('Public URL {number}', { number: index + 1 })}
                value={field}
                error={Boolean(problem && field)}
                helperText={problem && field ? t(problem) : undefined}
                onChange={(event) => edit(index, event.target.value)}
              />
              <Stack direction="row" spacing={1} sx={{ mt: 0.5, alignItems: 'center', flexWrap: 'wrap' }}>
                <Button size="small" disabled={working || problem !== null} onClick={() => void check(index)}>
                  {t('Check access')}
                </Button>
                {field !== defaults[index] ? (
                  <Button size="small" onClick={() => edit(index, defaults[index] ?? '')}>
                    {t('Reset to connection default')}
                  </Button>
                ) : null}
                {checks[index] !== undefined ? (
                  <Typography variant="caption" sx={{ wordBreak: 'break-word' }}>
                    {checks[index]}
                  </Typography>
                ) : null}
              </Stack>
            </Box>
          );
        })}
      </Stack>
      {pages > 1 ? <Pagination sx={{ mt: 2 }} count={pages} page={page} onChange={(_, value) => setPage(value)} /> : null}
    </BaseDialog>
  );
}
