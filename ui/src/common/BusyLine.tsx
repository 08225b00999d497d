import { Alert, Box, CircularProgress, Typography, type SxProps, type Theme } from '@mui/material';

/** A small spinner with what is being waited for. */
export function BusyLine({ text, sx }: { text: string; sx?: SxProps<Theme> }) {
  return (
    <Box sx={[{ display: 'flex', gap: 1, alignItems: 'center' }, ...(Array.isArray(sx) ? sx : [sx])]}>
      <CircularProgress size={18} />
      <Typography>{text}</Typography>
    </Box>
  );
}

/** A dialog's state above its content: what it waits for now, then the error of its last attempt. */
export function DialogStatus({ busy, error }: { busy: string | null; error: string | null }) {
  return (
    <>
      {busy ? <BusyLine text={busy} sx={{ mb: 1 }} /> : null}
      {error ? (
        <Alert severity="error" sx={{ mb: 1 }}>
          {error}
        </Alert>
      ) : null}
    </>
  );
}
