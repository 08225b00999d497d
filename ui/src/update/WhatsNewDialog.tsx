import { Button, Typography } from '@mui/material';
import { BaseDialog } from '../common/dialogs';
import { useT } from '../i18n/translate';

export interface WhatsNewDialogProps {
  version: string;
  notes: string;
  onClose(): void;
}

/** The release notes of one version, with their line breaks. */
export function WhatsNewDialog({ version, notes, onClose }: WhatsNewDialogProps) {
  const t = useT();
  return (
    <BaseDialog
      open
      onClose={onClose}
      title={t("What's new in version {version}", { version })}
      actions={<Button onClick={onClose}>{t('Close')}</Button>}
    >
      <Typography sx={{ whiteSpace: 'pre-line' }}>{notes}</Typography>
    </BaseDialog>
  );
}
