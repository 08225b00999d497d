/**
 * The pages, each loaded on its first visit. A page that shows parts of other features gets them
 * here, in its slots, before it is drawn.
 */
import { lazy } from 'react';
import { createBrowserRouter, Navigate } from 'react-router';
import { objectDialogsSlot } from '../browser/objectDialogs';
import { accountSettingsSlot, updateSettingsSlot } from '../settings/slots';
import { importSourceSlot } from '../transfers/slots';
import { folderPlanEditorSlot } from '../sync/slots';
import { AppShell } from './AppShell';

objectDialogsSlot.fill(lazy(() => import('./BrowserDialogs')));
folderPlanEditorSlot.fill(lazy(() => import('../backup/editor/FolderPlanEditor')));

async function transfersPage() {
  const [page, urlImport] = await Promise.all([
    import('../transfers/TransfersPage'),
    import('../urlImport/EditImportSourceButton'),
  ]);
  importSourceSlot.fill(urlImport.EditImportSourceButton);
  return page;
}

async function settingsPage() {
  const [page, account, update] = await Promise.all([
    import('../settings/SettingsPage'),
    import('../account/AccountSettings'),
    import('../update/UpdateSettings'),
  ]);
  accountSettingsSlot.fill(account.AccountSettings);
  updateSettingsSlot.fill(update.UpdateSettings);
  return page;
}

export const router = createBrowserRouter([
  {
    path: '/',
    element: <AppShell />,
    children: [
      { index: true, lazy: async () => ({ Component: (await import('../home/HomePage')).HomePage }) },
      // The window opens the page as "/index.html".
      { path: 'index.html', element: <Navigate to="/" replace /> },
      { path: 'bucket', lazy: async () => ({ Component: (await import('../browser/BucketPage')).BucketPage }) },
      { path: 'search', lazy: async () => ({ Component: (await import('../home/SearchPage')).SearchPage }) },
      { path: 'recent', lazy: async () => ({ Component: (await import('../home/HistoryPages')).RecentPage }) },
      { path: 'favorites', lazy: async () => ({ Component: (await import('../home/HistoryPages')).FavoritesPage }) },
      { path: 'downloads', lazy: async () => ({ Component: (await transfersPage()).DownloadsPage }) },
      { path: 'uploads', lazy: async () => ({ Component: (await transfersPage()).UploadsPage }) },
      { path: 'sync', lazy: async () => ({ Component: (await import('../backup/BackupPage')).BackupPage }) },
      // The old route of the backup page.
      { path: 'jobs', element: <Navigate to="/sync" replace /> },
      { path: 'guide', lazy: async () => ({ Component: (await import('../guide/GuidePage')).GuidePage }) },
      { path: 'settings', lazy: async () => ({ Component: (await settingsPage()).SettingsPage }) },
      { path: 'storage', lazy: async () => ({ Component: (await import('../cloud/StoragePage')).StoragePage }) },
      { path: 'storage/browse', lazy: async () => ({ Component: (await import('../cloud/BrowsePage')).BrowsePage }) },
      { path: 'shared', lazy: async () => ({ Component: (await import('../cloud/SharedPage')).SharedPage }) },
      { path: '*', element: null },
    ],
  },
]);
