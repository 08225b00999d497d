/** The update actions the banner, the dialogs and the settings page share. */
import { toast } from '../common/toasts';
import { t } from '../i18n/translate';
import { errorText } from '../ipc/host';
import { updateApi } from './api';
import { useUpdateStore } from './store';

function notInstalled(error: unknown) {
  toast.error(t('Update not installed'), errorText(error));
}

/** Asks first when backups or transfers run; otherwise installs (the app restarts). */
export async function restartToUpdate(): Promise<void> {
  const counts = await updateApi.busy();
  if (counts.backups + counts.transfers > 0) {
    useUpdateStore.getState().setConfirm(counts);
    return;
  }
  await updateApi.install();
}

export function restartToUpdateWithToast(): void {
  restartToUpdate().catch(notInstalled);
}

export function installNow(): void {
  updateApi.install().catch(notInstalled);
}

export function installWhenIdle(enabled: boolean, toastOnFailure: boolean): void {
  updateApi
    .installWhenIdle(enabled)
    .then((view) => useUpdateStore.getState().setView(view))
    .catch((error: unknown) => {
      if (toastOnFailure) notInstalled(error);
    });
}

export function dismissInstalled(): void {
  updateApi
    .dismissInstalled()
    .then((view) => useUpdateStore.getState().setView(view))
    .catch(() => undefined);
}
