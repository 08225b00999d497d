/**
 * A test page that shows one object dialog as the storage browser would open it, with the props
 * given in the query: ?dialog=<name>&profile=<id>&props=<JSON>.
 */
import { CssBaseline, ThemeProvider } from '@mui/material';
import { useState, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import * as objects from '../../src/objects';
import { CrossProfileCopyDialog } from '../../src/sync/CrossProfileCopyDialog';
import { FolderSyncDialog } from '../../src/sync/FolderSyncDialog';
import { folderPlanEditorSlot } from '../../src/sync/slots';
import FolderPlanEditor from '../../src/backup/editor/FolderPlanEditor';
import { UrlImportEditor } from '../../src/urlImport/UrlImportEditor';
import { Toasts } from '../../src/common/Toasts';
import { buildTheme } from '../../src/common/theme';
import { useProfileStore } from '../../src/common/stores/profiles';
import { makeProfile } from '../../tests/support/fakeHost';

const DIALOGS: Record<string, ComponentType<never>> = {
  preview: objects.ObjectPreviewDialog,
  properties: objects.PropertiesDialog,
  permissions: objects.PermissionsDialog,
  history: objects.VersionHistoryDialog,
  presigned: objects.PresignedUrlDialog,
  publicUrls: objects.PublicUrlsDialog,
  urlImport: UrlImportEditor,
  folderSync: FolderSyncDialog,
  copy: CrossProfileCopyDialog,
};

// As the app frame does for the storage browser.
folderPlanEditorSlot.fill(FolderPlanEditor);

const query = new URLSearchParams(window.location.search);
const profiles = (query.get('profiles') ?? 'p1').split(',').map((id) => makeProfile({ id, name: `Profile ${id}` }));
useProfileStore.setState({ profiles, activeProfileId: query.get('profile') ?? 'p1' });

function Fixture() {
  const [open, setOpen] = useState(true);
  const Dialog = DIALOGS[query.get('dialog') ?? ''] as ComponentType<Record<string, unknown>>;
  const props = JSON.parse(query.get('props') ?? '{}') as Record<string, unknown>;
  return (
    <ThemeProvider theme={buildTheme(query.get('theme') === 'dark' ? 'dark' : 'light')}>
      <CssBaseline />
      <button type="button" onClick={() => setOpen(true)}>
        Open again
      </button>
      <div data-testid="state">{open ? 'open' : 'closed'}</div>
      <Dialog {...props} open={open} onClose={() => setOpen(false)} onSaved={() => document.body.setAttribute('data-saved', '1')} />
      <Toasts />
    </ThemeProvider>
  );
}

createRoot(document.getElementById('root') as HTMLElement).render(<Fixture />);
