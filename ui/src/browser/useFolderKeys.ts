/** The folder's keys: Ctrl+C, Ctrl+X and Ctrl+V through the app's clipboard, Delete for the selection. */
import { useCallback, useEffect } from 'react';
import { copyToAppClipboard, pasteClipboard, type FolderView } from './actions';
import { useObjectDialogStore } from './objectDialogs';
import type { Selection } from './useSelection';

function isTextEntry(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || ['TEXTAREA', 'SELECT'].includes(target.tagName)) return true;
  return target.tagName === 'INPUT' && (target as HTMLInputElement).type !== 'checkbox';
}

export function useFolderKeys(view: FolderView, selection: Selection, askDelete: (name: null) => void): void {
  const openDialog = useObjectDialogStore((s) => s.open);
  const { keys, clear } = selection;
  const count = selection.selected.size;

  const clipboardAction = useCallback(
    (mode: 'copy' | 'move') => {
      if (copyToAppClipboard(view, keys, mode)) clear();
    },
    [keys, view, clear],
  );

  const paste = useCallback(async () => {
    const outcome = await pasteClipboard(view);
    if (outcome.kind === 'crossProfile') openDialog({ kind: 'crossProfileCopy', view, items: outcome.items });
  }, [openDialog, view]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      // Keys typed into fields or dialogs are theirs.
      if (isTextEntry(event.target) || document.querySelector('[role="dialog"]')) return;
      const mod = event.ctrlKey || event.metaKey;
      const key = event.key.toLowerCase();
      if (mod && key === 'c') clipboardAction('copy');
      else if (mod && key === 'x') clipboardAction('move');
      else if (mod && key === 'v') void paste();
      else if (event.key === 'Delete' && count > 0) askDelete(null);
      else return;
      event.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [clipboardAction, paste, count, askDelete]);
}
