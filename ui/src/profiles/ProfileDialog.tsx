import { Button } from '@mui/material';
import { useT } from '../i18n/translate';
import type { Profile } from '../ipc/records';
import { BaseDialog, useDiscardQuestion } from '../common/dialogs';
import { ProfileFormView } from './ProfileFormView';
import { ProfileList } from './ProfileList';
import { profileFromForm } from './profileForm';
import { useConnectionTest } from './useConnectionTest';
import { useEndpointPolicy } from './useEndpointPolicy';
import { useProfileEditor } from './useProfileEditor';

/** The storage profiles: the saved ones, a new one, or the one the dialog was opened on. */
export default function ProfileDialog({ open, profile, onClose }: { open: boolean; profile: Profile | null; onClose(): void }) {
  const t = useT();
  const policy = useEndpointPolicy();
  const test = useConnectionTest();
  const editor = useProfileEditor(profile, onClose, test.clear);
  const { view, busy } = editor;
  // The list holds nothing typed; a form with typed changes asks before they are thrown away.
  const discard = useDiscardQuestion(view !== 'list' && editor.changed);

  const runTest = () => {
    editor.setError(null);
    void test.run({ ...profileFromForm(editor.form), id: editor.editing?.id ?? '', name: editor.form.name.trim() || 'Test' });
  };

  const title = view === 'list' ? t('Storage profiles') : view === 'add' ? t('New storage profile') : t('Edit profile');
  return (
    <>
      <BaseDialog
        open={open}
        onClose={() => discard.leave(onClose)}
        title={title}
        closeDisabled={busy}
        actions={
          view === 'list' ? (
            <Button onClick={onClose}>{t('Close')}</Button>
          ) : (
            <>
              <Button onClick={() => discard.leave(editor.cancel)} disabled={busy}>
                {t('Cancel')}
              </Button>
              <Button variant="contained" onClick={() => void editor.save()} disabled={busy}>
                {busy ? t('Saving...') : view === 'add' ? t('Connect') : t('Save profile')}
              </Button>
            </>
          )
        }
      >
        {view === 'list' ? (
          <ProfileList error={editor.error} onAdd={editor.add} onEdit={editor.editFromList} onDelete={(target) => void editor.remove(target)} />
        ) : (
          <ProfileFormView editor={editor} test={test} policy={policy} onTest={runTest} />
        )}
      </BaseDialog>
      {discard.question}
    </>
  );
}
