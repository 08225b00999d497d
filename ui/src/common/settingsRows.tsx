/** The settings page's look: titled sections of settings, each a title, a text and its control. */
import { Box, Paper, Stack, Typography } from '@mui/material';
import type { ReactNode } from 'react';

export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Paper variant="outlined" sx={{ p: 2.5 }}>
      <Typography variant="h6" sx={{ mb: 1.5, fontSize: 16 }}>
        {title}
      </Typography>
      <Stack spacing={2}>{children}</Stack>
    </Paper>
  );
}

export function Setting({ title, text, children }: { title: string; text?: ReactNode; children?: ReactNode }) {
  return (
    <Box sx={{ display: 'flex', gap: 2, alignItems: 'center', flexWrap: 'wrap' }}>
      <Box sx={{ flex: '1 1 300px' }}>
        <Typography sx={{ fontWeight: 600 }}>{title}</Typography>
        {text ? (
          <Typography variant="body2" color="text.secondary">
            {text}
          </Typography>
        ) : null}
      </Box>
      {children}
    </Box>
  );
}
