import { CssBaseline, ThemeProvider, useMediaQuery } from '@mui/material';
import { StrictMode, useMemo } from 'react';
import { createRoot } from 'react-dom/client';
import { RouterProvider } from 'react-router';
import { router } from './app/routes';
import { firstFacesLoaded } from './common/fonts';
import { buildTheme } from './common/theme';
import { useAppStore } from './common/stores/app';
import './index.css';

function ThemedApp() {
  const mode = useAppStore((s) => s.themeMode);
  const prefersDark = useMediaQuery('(prefers-color-scheme: dark)');
  const theme = useMemo(() => buildTheme(mode === 'system' ? (prefersDark ? 'dark' : 'light') : mode), [mode, prefersDark]);
  return (
    <ThemeProvider theme={theme}>
      <CssBaseline />
      <RouterProvider router={router} />
    </ThemeProvider>
  );
}

const root = document.getElementById('root');
if (!root) throw new Error('The page has no #root element.');
void firstFacesLoaded().then(() =>
  createRoot(root).render(
    <StrictMode>
      <ThemedApp />
    </StrictMode>,
  ),
);
