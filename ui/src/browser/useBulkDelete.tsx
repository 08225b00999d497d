/** Deleting the selection after a confirmation, which keeps the failure's text until it is closed. */
import { useCallback, useState, type ReactNode } from 'react';
import { counted, t, useT } from '../i18n/translate';
import { errorText } from '../ipc/host';
import { ConfirmDialog } from '../common/dialogs';
import { toast } from '../common/toasts';
import { deleteKeys, type FolderView } from './actions';
import type { Selection } from './useSelection';

export interface BulkDelete {
  /** The confirmation on screen: one row's name, or none for the whole selection. */
  asking: { name: string | null } | null;
  deleting: boolean;
  ask(name: string | null): void;
  /** The confirmation for what is selected now, drawn while one is asked. */
  confirmation: ReactNode;
}

export function useBulkDelete(view: FolderView, selection: Selection, onDeleted: () => void): BulkDelete {
  const [asking, setAsking] = useState<{ name: string | null } | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const ask = useCallback((name: string | null) => setAsking({ name }), []);

  const confirm = async () => {
    setDeleting(true);
    setError(null);
    try {
      const count = await deleteKeys(view, selection.keys);
      if (count === 0) toast.info(t('No items to delete'));
      else toast.success(t(counted(count, 'Successfully deleted {count} item', 'Successfully deleted {count} items'), { count }));
      selection.clear();
      setAsking(null);
      onDeleted();
    } catch (failure) {
      const text = t('Bulk delete failed: {error}', { error: errorText(failure) });
      setError(text);
      toast.error(text);
    } finally {
      setDeleting(false);
    }
  };

  const confirmation = asking ? (
    <DeleteConfirm
      name={asking.name}
      count={selection.selected.size}
      busy={deleting}
      error={error}
      onConfirm={() => void confirm()}
      onCancel={() => {
        setAsking(null);
        setError(null);
      }}
    />
  ) : null;

  return { asking, deleting, ask, confirmation };
}

function DeleteConfirm(props: { name: string | null; count: number; busy: boolean; error: string | null; onConfirm(): void; onCancel(): void }) {
  const t = useT();
  const what = props.name ?? t(counted(props.count, '{count} item', '{count} items'), { count: props.count });
  return (
    <ConfirmDialog
      open
      title={t('Delete Confirmation')}
      message={`${t('Are you sure you want to delete {name}?', { name: what })}\n${t('Warning: This action cannot be undone.')}`}
      confirmLabel={props.busy ? t('Deleting...') : t('Delete')}
      isDestructive
      isLoading={props.busy}
      error={props.error}
      onConfirm={props.onConfirm}
      onCancel={props.onCancel}
    />
  );
}
