import { Box, CircularProgress, Typography, type SxProps, type Theme } from '@mui/material';

/** A small spinner with what is being waited for. */
export function BusyLine({ text, sx }: { text: string; sx?: SxProps<Theme> }) {
  return (
    <Box sx={[{ display: 'flex', gap: 1, alignItems: 'center' }, ...(Array.isArray(sx) ? sx : [sx])]}>
      <CircularProgress size={18} />
      <Typography>{text}</Typography>
    </Box>
  );
}
