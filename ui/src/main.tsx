import { CssBaseline, ThemeProvider, useMediaQuery } from '@mui/material';
import { StrictMode, useMemo } from 'react';
import { createRoot } from 'react-dom/client';
import { createBrowserRouter, Navigate, RouterProvider } from 'react-router';
import { AppShell } from './app/AppShell';
import './common/fonts';
import { buildTheme } from './common/theme';
import { useAppStore } from './common/stores/app';
import './index.css';

const router = createBrowserRouter([
  {
    path: '/',
    element: <AppShell />,
    children: [
      { index: true, lazy: async () => ({ Component: (await import('./home/HomePage')).HomePage }) },
      // The window opens the page as "/index.html".
      { path: 'index.html', element: <Navigate to="/" replace /> },
      { path: 'bucket', lazy: async () => ({ Component: (await import('./browser/BucketPage')).BucketPage }) },
      { path: 'search', lazy: async () => ({ Component: (await import('./home/SearchPage')).SearchPage }) },
      { path: 'recent', lazy: async () => ({ Component: (await import('./home/HistoryPages')).RecentPage }) },
      { path: 'favorites', lazy: async () => ({ Component: (await import('./home/HistoryPages')).FavoritesPage }) },
      { path: 'downloads', lazy: async () => ({ Component: (await import('./transfers/TransfersPage')).DownloadsPage }) },
      { path: 'uploads', lazy: async () => ({ Component: (await import('./transfers/TransfersPage')).UploadsPage }) },
      { path: 'settings', lazy: async () => ({ Component: (await import('./settings/SettingsPage')).SettingsPage }) },
      { path: '*', element: null },
    ],
  },
]);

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
createRoot(root).render(
  <StrictMode>
    <ThemedApp />
  </StrictMode>,
);
