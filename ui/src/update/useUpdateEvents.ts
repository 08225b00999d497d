/** Keeps the update store in step with the back end while the prompts are mounted. */
import { useEffect } from 'react';
import { UPDATE_CHANGED_EVENT, UPDATE_CONFIRM_EVENT, type UpdateStateView } from '../ipc/commands';
import { listen } from '../ipc/host';
import { restartToUpdateWithToast } from './actions';
import { updateApi } from './api';
import { focusCheckDue } from './rules';
import { useUpdateStore } from './store';

export function useUpdateEvents(): void {
  useEffect(() => {
    const store = useUpdateStore.getState;
    const stops = [
      listen<UpdateStateView>(UPDATE_CHANGED_EVENT, (view) => store().setView(view)),
      listen(UPDATE_CONFIRM_EVENT, () => restartToUpdateWithToast()),
    ];
    updateApi
      .status()
      .then((view) => store().setView(view))
      .catch(() => undefined);
    const onFocus = () => {
      if (!focusCheckDue(store().view, Math.floor(Date.now() / 1000))) return;
      updateApi
        .check()
        .then((view) => store().setView(view))
        .catch(() => undefined);
    };
    window.addEventListener('focus', onFocus);
    return () => {
      window.removeEventListener('focus', onFocus);
      for (const stop of stops) stop();
    };
  }, []);
}
