/** The one back-end call a dialog waits on: while it runs the dialog is busy; its refusal stays in the dialog. */
import { useCallback, useState } from 'react';
import { errorText } from '../ipc/host';

export function useDialogCall() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  /** Runs `work`; `done` gets its answer. A failure ends the wait too, so the dialog can always be left. */
  const run = useCallback(async <T,>(work: () => Promise<T>, done: (value: T) => void) => {
    setBusy(true);
    setError(null);
    let value: T;
    try {
      value = await work();
    } catch (failure) {
      setError(errorText(failure));
      setBusy(false);
      return;
    }
    setBusy(false);
    done(value);
  }, []);
  const reset = useCallback(() => {
    setBusy(false);
    setError(null);
  }, []);
  return { busy, error, setError, run, reset };
}
