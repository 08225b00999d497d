/** What the shell does once the page is live: load state, push settings, follow transfer events. */
import { useEffect, useState } from 'react';
import { useAmbrelStore } from '../common/cloudAccount/store';
import { useLanguage, useLanguageStore } from '../i18n/translate';
import { isLanguage } from '../i18n/language';
import { profileApi, syncJobsApi, transferApi } from '../ipc/api';
import { OPEN_GUIDE_EVENT, TRANSFER_ADDED_EVENT, TRANSFER_UPDATE_EVENT, type EventMap } from '../ipc/commands';
import { hostFunctions, isDesktopApp, listen } from '../ipc/host';
import type { TransferUpdate } from '../ipc/records';
import { useProfileStore } from '../common/stores/profiles';
import { useSettingsStore } from '../common/stores/settings';
import { isFinished } from '../common/transferStatus';
import { useTransferStore } from '../common/stores/transfers';

export const TRANSFER_POLL_MS = 5000;
// Progress of many jobs is applied in one change of the store at most this often.
export const TRANSFER_BATCH_MS = 100;

/** Loads the profiles; the fallback for a locked or missing active profile is told to the back end. */
export async function hydrateProfiles(): Promise<void> {
  const store = useProfileStore.getState();
  store.setLoading(true);
  try {
    const [profiles, active, locked] = await Promise.all([
      profileApi.listProfiles(),
      profileApi.getActiveProfile(),
      profileApi.listLockedProfiles().catch((): string[] => []),
    ]);
    let activeId = active && !locked.includes(active.id) ? active.id : null;
    if (!activeId) {
      const fallback = profiles.find((p) => !locked.includes(p.id));
      if (fallback) {
        activeId = fallback.id;
        profileApi
          .setActiveProfile(fallback.id)
          .catch((error: unknown) => console.error('Failed to persist fallback active profile:', error));
      }
    }
    useProfileStore.setState({ profiles, lockedProfileIds: locked });
    useProfileStore.getState().setActiveProfileId(activeId);
  } catch (error) {
    console.error('Failed to hydrate profiles on init', error);
  } finally {
    useProfileStore.getState().setLoading(false);
  }
}

/** Follows the transfer events; running updates are dropped while the page is hidden. */
export function followTransfers(): () => void {
  const store = () => useTransferStore.getState();
  const visible = () => document.visibilityState === 'visible';
  let pending: TransferUpdate[] = [];
  let flushTimer: ReturnType<typeof setTimeout> | null = null;
  let pollTimer: ReturnType<typeof setInterval> | null = null;

  const flush = () => {
    flushTimer = null;
    const batch = pending;
    pending = [];
    if (batch.length) store().applyUpdates(batch);
  };
  const scheduleFlush = () => {
    if (!flushTimer && visible()) flushTimer = setTimeout(flush, TRANSFER_BATCH_MS);
  };
  const onUpdate = (update: EventMap['transfer-update']) => {
    // Final states are kept for when the page shows again; nothing is drawn while it is hidden.
    if (!visible() && !isFinished(update.status)) return;
    pending.push(update);
    scheduleFlush();
  };
  const startPoll = () => {
    if (pollTimer) clearInterval(pollTimer);
    pollTimer = setInterval(() => void store().refreshJobs(), TRANSFER_POLL_MS);
  };
  const onVisibility = () => {
    if (visible()) {
      flush();
      void store().refreshJobs();
      startPoll();
    } else if (pollTimer) {
      clearInterval(pollTimer);
      pollTimer = null;
    }
  };

  const stops: Array<() => void> = [];
  void store().refreshJobs();
  try {
    stops.push(listen<EventMap['transfer-update']>(TRANSFER_UPDATE_EVENT, onUpdate));
    stops.push(listen<EventMap['transfer-added']>(TRANSFER_ADDED_EVENT, (job) => store().upsertJob(job)));
  } catch (error) {
    console.error('Could not subscribe to transfer events:', error);
    stops.splice(0).forEach((stop) => stop());
  }
  if (visible()) startPoll();
  document.addEventListener('visibilitychange', onVisibility);
  return () => {
    stops.forEach((stop) => stop());
    document.removeEventListener('visibilitychange', onVisibility);
    if (pollTimer) clearInterval(pollTimer);
    if (flushTimer) clearTimeout(flushTimer);
  };
}

/** Ctrl/Cmd+V in a text field takes the host clipboard, since the web view has none of its own. */
function pasteFromHost(event: KeyboardEvent): void {
  if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== 'v') return;
  const field = document.activeElement;
  const isText =
    field instanceof HTMLTextAreaElement ||
    (field instanceof HTMLInputElement && !['checkbox', 'radio', 'button', 'submit', 'range', 'file'].includes(field.type));
  if (!isText || field.disabled || field.readOnly) return;
  const read = hostFunctions()?.readClipboardText;
  if (!read) return;
  event.preventDefault();
  read().then(
    (text) => {
      if (text === null) return;
      const start = field.selectionStart ?? field.value.length;
      const end = field.selectionEnd ?? start;
      field.setRangeText(text, start, end, 'end');
      field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertFromPaste', data: text }));
    },
    (error: unknown) => console.error('Failed to read from clipboard:', error),
  );
}

export interface StartupState {
  profilesLoaded: boolean;
  hasPlans: boolean | null;
}

/** Runs the shell's start-up steps once, inside the desktop program. */
export function useShellStartup(openGuide: () => void): StartupState {
  const [profilesLoaded, setProfilesLoaded] = useState(false);
  const [hasPlans, setHasPlans] = useState<boolean | null>(null);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'F1' && !event.ctrlKey && !event.metaKey && !event.altKey) {
        event.preventDefault();
        openGuide();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [openGuide]);

  useEffect(() => {
    if (!isDesktopApp()) return;
    let live = true;
    window.addEventListener('keydown', pasteFromHost, true);
    let stopGuide = () => {};
    try {
      stopGuide = listen(OPEN_GUIDE_EVENT, () => openGuide());
    } catch (error) {
      console.error('Could not listen for the Help menu:', error);
    }
    profileApi.getSystemLanguage().then(
      (answer) => {
        if (isLanguage(answer)) useLanguageStore.getState().setSystemLanguage(answer);
      },
      (error: unknown) => console.warn('Could not read the system language:', error),
    );
    const stopTransfers = followTransfers();
    void hydrateProfiles().finally(() => live && setProfilesLoaded(true));
    void useAmbrelStore.getState().init();
    syncJobsApi.listJobs().then(
      (plans) => live && setHasPlans(Array.isArray(plans) && plans.length > 0),
      () => live && setHasPlans(false),
    );
    return () => {
      live = false;
      window.removeEventListener('keydown', pasteFromHost, true);
      stopGuide();
      stopTransfers();
    };
  }, [openGuide]);

  useLanguageSync();
  useTransferSettingsPush();
  return { profilesLoaded, hasPlans };
}

/** The document's language, and the back end's for the tray menu and notifications. */
function useLanguageSync(): void {
  const language = useLanguage();
  useEffect(() => {
    document.documentElement.lang = language;
    if (isDesktopApp())
      profileApi.setUiLanguage(language).catch((error: unknown) => console.warn('Could not set the tray language:', error));
  }, [language]);
}

function usePush(value: number, push: (value: number) => Promise<unknown>, failure: string): void {
  useEffect(() => {
    if (isDesktopApp()) push(value).catch((error: unknown) => console.warn(failure, error));
  }, [value, push, failure]);
}

/** The stored transfer limits reach the back end at start and after every change. */
function useTransferSettingsPush(): void {
  usePush(useSettingsStore((s) => s.maxConcurrentTransfers), transferApi.setConcurrency, 'Failed to sync transfer concurrency:');
  usePush(
    useSettingsStore((s) => s.transferBandwidthKiB),
    pushBandwidth,
    'Could not apply transfer bandwidth limit:',
  );
  usePush(useSettingsStore((s) => s.partsPerUpload), transferApi.setPartConcurrency, 'Could not apply parts per upload:');
}

function pushBandwidth(kib: number): Promise<unknown> {
  return transferApi.setBandwidth(kib * 1024);
}
