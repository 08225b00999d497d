import { Alert, Box, Button, Typography } from '@mui/material';
import { useEffect, useState } from 'react';
import { msg, useT } from '../i18n/translate';
import { copyToClipboard } from '../ipc/client';
import { MONO_FONT } from './theme';
import { BaseDialog } from './dialogs';
import { useToastStore, type Toast, type ToastType } from './toasts';

const DETAIL_ICONS: Record<ToastType, string> = { error: '❌', warning: '⚠️', success: '✅', info: 'ℹ️' };
const DETAIL_KEYS: Record<ToastType, string> = {
  error: msg('Error Details'),
  warning: msg('Warning'),
  success: msg('Success'),
  info: msg('Information'),
};

function ToastItem({ toast, onDetails }: { toast: Toast; onDetails(toast: Toast): void }) {
  const t = useT();
  const remove = useToastStore((s) => s.removeToast);
  useEffect(() => {
    if (!toast.autoHide) return;
    const timer = setTimeout(() => remove(toast.id), toast.duration);
    return () => clearTimeout(timer);
  }, [toast, remove]);
  const showDetails = toast.details !== undefined || toast.message.length > 100;
  return (
    <Alert severity={toast.type} variant="filled" onClose={() => remove(toast.id)} sx={{ width: 360, boxShadow: 3 }}>
      <Typography
        variant="body2"
        sx={{
          display: '-webkit-box',
          WebkitLineClamp: toast.details !== undefined ? 2 : 4,
          WebkitBoxOrient: 'vertical',
          overflow: 'hidden',
          wordBreak: 'break-word',
        }}
      >
        {toast.message}
      </Typography>
      {showDetails || toast.action ? (
        <Box sx={{ display: 'flex', gap: 1, mt: 0.5 }}>
          {showDetails ? (
            <Button size="small" color="inherit" sx={{ p: 0, minWidth: 0, textDecoration: 'underline' }} onClick={() => onDetails(toast)}>
              {t('Show Details')}
            </Button>
          ) : null}
          {toast.action ? (
            <Button size="small" color="inherit" sx={{ p: 0, minWidth: 0, textDecoration: 'underline' }} onClick={toast.action.onClick}>
              {toast.action.label}
            </Button>
          ) : null}
        </Box>
      ) : null}
    </Alert>
  );
}

export function Toasts() {
  const t = useT();
  const toasts = useToastStore((s) => s.toasts);
  const [details, setDetails] = useState<Toast | null>(null);
  return (
    <>
      <Box
        sx={{ position: 'fixed', right: 16, bottom: 40, display: 'flex', flexDirection: 'column', gap: 1, zIndex: 1500 }}
        aria-live="polite"
      >
        {toasts.map((item) => (
          <ToastItem key={item.id} toast={item} onDetails={setDetails} />
        ))}
      </Box>
      <BaseDialog
        open={details !== null}
        onClose={() => setDetails(null)}
        title={details ? `${DETAIL_ICONS[details.type]} ${t(DETAIL_KEYS[details.type])}` : ''}
        actions={
          <>
            {details?.details !== undefined ? (
              <Button
                onClick={() => {
                  void copyToClipboard(`${details.message}\n\n${details.details ?? ''}`).catch(() => undefined);
                }}
              >
                {t('Copy to Clipboard')}
              </Button>
            ) : null}
            <Button variant="contained" onClick={() => setDetails(null)}>
              {t('Close')}
            </Button>
          </>
        }
      >
        <Typography sx={{ wordBreak: 'break-word', whiteSpace: 'pre-wrap' }}>{details?.message}</Typography>
        {details?.details !== undefined ? (
          <Box
            component="pre"
            sx={{ fontFamily: MONO_FONT, fontSize: 12, p: 1.5, mt: 1.5, bgcolor: 'action.hover', borderRadius: 1, whiteSpace: 'pre-wrap', wordBreak: 'break-word' }}
          >
            {details.details}
          </Box>
        ) : null}
      </BaseDialog>
    </>
  );
}
