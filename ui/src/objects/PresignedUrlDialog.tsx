import { Alert, Box, Button, Chip, MenuItem, Stack, TextField, Typography } from '@mui/material';
import { useEffect, useState } from 'react';
import { objectApi } from '../ipc/api';
import { copyToClipboard } from '../ipc/client';
import { errorText } from '../ipc/host';
import { localeTag, useLanguage, useT } from '../i18n/translate';
import { ChoiceField } from '../common/ChoiceField';
import { BaseDialog } from '../common/dialogs';
import { useLatestRequest } from '../common/useLatestRequest';
import { lastPart } from '../common/format';
import type { ObjectDialogProps } from '../common/dialogProps';
import { customSeconds, DURATION_UNITS, durationText, PRESIGN_PRESETS, presignSecondsProblem, type DurationUnit } from './presign';

export const COPIED_MS = 2000;
const CUSTOM = 'custom';
const PRESET_CHOICES = PRESIGN_PRESETS.map((preset) => ({ value: String(preset.seconds), label: preset.label }));
const UNIT_CHOICES = DURATION_UNITS.map((choice) => ({ value: choice.unit, label: choice.label }));

export type PresignedUrlDialogProps = ObjectDialogProps;

interface Generated {
  url: string;
  seconds: number;
  expiresAt: number;
}

/** A temporary link to one object, for a chosen lifetime. */
export function PresignedUrlDialog({ open, onClose, bucket, region, objectKey: key }: PresignedUrlDialogProps) {
  const t = useT();
  const language = useLanguage();
  const [preset, setPreset] = useState('3600');
  const [customNumber, setCustomNumber] = useState('');
  const [unit, setUnit] = useState<DurationUnit>('hours');
  const [generating, setGenerating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [generated, setGenerated] = useState<Generated | null>(null);
  const [copied, setCopied] = useState(false);
  const requests = useLatestRequest();

  useEffect(() => {
    if (!open) return;
    setPreset('3600');
    setCustomNumber('');
    setUnit('hours');
    setError(null);
    setGenerated(null);
    setGenerating(false);
    return requests.stale;
  }, [open, bucket, key, requests]);

  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), COPIED_MS);
    return () => window.clearTimeout(timer);
  }, [copied]);

  const generate = async () => {
    const seconds = preset === CUSTOM ? customSeconds(customNumber, unit) : Number(preset);
    const problem = presignSecondsProblem(seconds);
    if (problem) {
      setError(t(problem));
      return;
    }
    const id = requests.next();
    const requestedAt = Date.now();
    setGenerating(true);
    setError(null);
    try {
      const url = await objectApi.getPresignedUrl(bucket, region, key, seconds);
      if (requests.isLatest(id)) setGenerated({ url, seconds, expiresAt: requestedAt + seconds * 1000 });
    } catch (failure) {
      if (requests.isLatest(id)) setError(t('Failed to generate URL: {error}', { error: errorText(failure) }));
    } finally {
      if (requests.isLatest(id)) setGenerating(false);
    }
  };

  const copy = async () => {
    if (!generated) return;
    try {
      await copyToClipboard(generated.url);
      setCopied(true);
    } catch {
      setError(t('Failed to copy to clipboard'));
    }
  };

  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      title={t('Generate Presigned URL')}
      actions={
        generated ? (
          <>
            <Button onClick={() => setGenerated(null)}>{t('Generate Another')}</Button>
            <Button onClick={onClose}>{t('Close')}</Button>
          </>
        ) : (
          <>
            <Button onClick={onClose}>{t('Cancel')}</Button>
            <Button variant="contained" disabled={generating || (preset === CUSTOM && customNumber.trim() === '')} onClick={() => void generate()}>
              {generating ? t('Generating...') : t('Generate URL')}
            </Button>
          </>
        )
      }
    >
      <Typography sx={{ mb: 2, wordBreak: 'break-all' }}>
        {t('Generate a temporary URL that allows anyone with the link to access {name}', { name: '\u0000' })
          .split('\u0000')
          .flatMap((part, index) => (index === 0 ? [part] : [<strong key={index}>{lastPart(key)}</strong>, part]))}
      </Typography>
      {error ? (
        <Alert severity="error" sx={{ mb: 2 }}>
          {error}
        </Alert>
      ) : null}
      {generated ? (
        <Stack spacing={1.5}>
          <TextField multiline rows={4} fullWidth value={generated.url} slotProps={{ htmlInput: { readOnly: true, 'aria-label': t('Presigned URL') } }} />
          <Box sx={{ display: 'flex', gap: 1, alignItems: 'center', flexWrap: 'wrap' }}>
            <Button variant="contained" onClick={() => void copy()}>
              {copied ? t('Copied!') : t('Copy URL')}
            </Button>
            <Chip label={t('Requested lifetime: {duration}', { duration: durationText(generated.seconds) })} />
          </Box>
          <Typography variant="body2" color="text.secondary">
            {t('Requested expiry: {time}. Temporary credentials can expire sooner.', {
              time: new Date(generated.expiresAt).toLocaleString(localeTag(language)),
            })}
          </Typography>
          <Alert severity="warning">{t('Anyone with this URL can access this object until it expires. Share carefully.')}</Alert>
        </Stack>
      ) : (
        <Stack spacing={2}>
          <ChoiceField label={t('URL Expires In')} value={preset} choices={PRESET_CHOICES} onChange={setPreset}>
            <MenuItem value={CUSTOM}>{t('Custom')}</MenuItem>
          </ChoiceField>
          {preset === CUSTOM ? (
            <Stack direction="row" spacing={1}>
              <TextField
                type="number"
                size="small"
                label={t('Custom Duration')}
                value={customNumber}
                onChange={(event) => setCustomNumber(event.target.value)}
                sx={{ flex: 1 }}
              />
              <ChoiceField label={t('Unit')} value={unit} choices={UNIT_CHOICES} onChange={setUnit} sx={{ width: 160 }} />
            </Stack>
          ) : null}
          <Typography variant="caption" color="text.secondary">
            {t(
              'The maximum expiry for presigned URLs is 7 days for most AWS credential types. URLs generated with temporary credentials (STS) may have shorter limits.',
            )}
          </Typography>
        </Stack>
      )}
    </BaseDialog>
  );
}
