import { Box, Button, Chip, Link, Stack, Typography } from '@mui/material';
import { useT } from '../i18n/translate';
import { errorText } from '../ipc/host';
import { openExternal } from '../common/links';
import { toast } from '../common/toasts';
import { APP_DISPLAY_NAME, APP_WEBSITE_URL } from '../common/constants';
import { BaseDialog } from '../common/dialogs';
import { hostValueText, useHostValue } from '../common/hostInfo';
import { BrandMark } from '../common/BrandControls';

export function AboutDialog({ open, onClose }: { open: boolean; onClose(): void }) {
  const t = useT();
  const version = useHostValue('appVersion');
  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      title={t('About {app}', { app: APP_DISPLAY_NAME })}
      actions={<Button onClick={onClose}>{t('Close')}</Button>}
    >
      <Stack spacing={1.5} sx={{ alignItems: 'center', textAlign: 'center', py: 1 }}>
        <Box component="img" src="/logo.png" alt="" width={88} height={88} />
        <BrandMark />
        <Stack direction="row" spacing={1}>
          <Chip size="small" label={`v${hostValueText(version, t('Web'), t('Unknown'))}`} />
          <Chip size="small" color="warning" label={t('Internal Preview')} />
        </Stack>
        <Typography color="text.secondary">
          {t('Ambrel Cloud desktop client for Ambrel Object Storage and other S3-compatible services.')}
        </Typography>
        <Link component="button" onClick={() => openExternal(APP_WEBSITE_URL).catch((error: unknown) => toast.error(errorText(error)))}>
          {APP_WEBSITE_URL.replace(/^https:\/\//, '')}
        </Link>
        <Typography variant="caption" color="text.secondary">
          © {new Date().getFullYear()} Ambrel Cloud. {t('All rights reserved.')}
        </Typography>
      </Stack>
    </BaseDialog>
  );
}
