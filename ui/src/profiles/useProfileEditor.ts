/** The profile dialog's state: the list or one profile's form, and saving and deleting profiles. */
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { t } from '../i18n/translate';
import { bucketApi, profileApi } from '../ipc/api';
import { invalidateCache } from '../ipc/client';
import { errorText, hostFunctions } from '../ipc/host';
import type { Profile } from '../ipc/records';
import { invalidateBucketCache } from '../common/useBuckets';
import { useAppStore } from '../common/stores/app';
import { useClipboardStore } from '../common/stores/clipboard';
import { useHistoryStore } from '../common/stores/history';
import { useProfileStore } from '../common/stores/profiles';
import { isAmbrelProfile } from '../common/constants';
import { toast } from '../common/toasts';
import { useLatestRequest } from '../common/useLatestRequest';
import { formFromProfile, formProblem, profileFromForm, resetForm, switchForm, type ProfileForm } from './profileForm';

export type View = 'list' | 'add' | 'edit';

/** Makes the profile active in the back end and in the page. */
async function activate(id: string): Promise<void> {
  await profileApi.setActiveProfile(id);
  useProfileStore.getState().setActiveProfileId(id);
}

function refreshEverything(): void {
  bucketApi.refreshS3Client().catch(() => undefined);
  useAppStore.getState().clearDiscoveredRegions();
  invalidateBucketCache();
  invalidateCache('buckets');
  invalidateCache('objects');
}

async function confirmDeletion(target: Profile): Promise<boolean> {
  const host = hostFunctions();
  if (!host?.confirm) return window.confirm(t('Delete profile "{name}"?', { name: target.name }));
  return host
    .confirm(t('This will permanently delete "{name}" and clear all cached data.', { name: target.name }), { title: t('Delete profile?'), kind: 'warning' })
    .catch(() => false);
}

export interface ProfileEditor {
  view: View;
  /** The profile the form edits; none while adding one. */
  editing: Profile | null;
  form: ProfileForm;
  /** A profile whose credentials this app no longer supports is switched to keys. */
  switchMode: boolean;
  error: string | null;
  busy: boolean;
  /** The form differs from the one the view started with. */
  changed: boolean;
  /** Changes fields the connection test depends on. */
  change(next: Partial<ProfileForm>): void;
  add(): void;
  editFromList(target: Profile): void;
  save(): Promise<void>;
  remove(target: Profile): Promise<void>;
  /** Back to the list, or closed when the dialog was opened on one profile. */
  cancel(): void;
  setError(error: string | null): void;
}

/**
 * `profile`: the profile the dialog was opened on (it closes after saving it), else none (the list).
 * `onFormChange` runs whenever the form starts over or changes, so that an earlier test no longer shows.
 */
export function useProfileEditor(profile: Profile | null, onClose: () => void, onFormChange: () => void): ProfileEditor {
  const navigate = useNavigate();
  const [view, setView] = useState<View>(profile ? 'edit' : 'list');
  const [editing, setEditing] = useState<Profile | null>(profile);
  const [form, setForm] = useState<ProfileForm>(resetForm);
  const [startForm, setStartForm] = useState<ProfileForm>(form);
  const [switchMode, setSwitchMode] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const reads = useLatestRequest();

  const start = (next: ProfileForm) => {
    setForm(next);
    setStartForm(next);
  };

  const load = (target: Profile) => {
    const locked = useProfileStore.getState().lockedProfileIds.includes(target.id);
    const switching = locked && !isAmbrelProfile(target);
    setSwitchMode(switching);
    start(switching ? switchForm(target) : formFromProfile(target));
    setEditing(target);
    setView('edit');
    setError(null);
    onFormChange();
  };

  useEffect(() => {
    if (profile) load(profile);
    // Only the profile the dialog was opened on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [profile]);

  // Closing makes a running read stale.
  useEffect(() => () => reads.stale(), [reads]);

  const toList = (next: View = 'list') => {
    start(resetForm());
    setEditing(null);
    setSwitchMode(false);
    setError(null);
    onFormChange();
    setView(next);
  };

  const done = () => (profile ? onClose() : toList());

  const save = async () => {
    const problem = formProblem(form, switchMode);
    if (problem) {
      setError(t(problem));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const store = useProfileStore.getState();
      if (view === 'edit' && editing) {
        const saved = await profileApi.updateProfile(editing.id, profileFromForm(form, editing));
        store.updateProfile(editing.id, saved);
        if (!store.activeProfileId) await activate(saved.id);
        else if (store.activeProfileId === saved.id) refreshEverything();
        else invalidateBucketCache(saved.id);
      } else {
        const hadActive = store.profiles.length > 0 && store.activeProfileId !== null;
        const saved = await profileApi.addProfile(profileFromForm(form));
        store.addProfile(saved);
        if (!hadActive) await activate(saved.id);
      }
      profileApi.listLockedProfiles().then(
        (ids) => useProfileStore.getState().setLockedProfileIds(ids),
        () => undefined,
      );
      done();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const remove = async (target: Profile) => {
    if (!(await confirmDeletion(target))) return;
    setBusy(true);
    setError(null);
    try {
      await profileApi.deleteProfile(target.id);
      const [list, active] = await Promise.all([profileApi.listProfiles(), profileApi.getActiveProfile()]);
      useProfileStore.setState({ profiles: list, activeProfileId: active?.id ?? null });
      useAppStore.getState().clearDiscoveredRegions();
      invalidateBucketCache();
      useHistoryStore.getState().clearHistory();
      useClipboardStore.getState().clear();
      toast.success(t('Profile "{name}" deleted.', { name: target.name }));
      void navigate('/');
      done();
    } catch (failure) {
      setError(errorText(failure) || t('Failed to delete profile'));
    } finally {
      setBusy(false);
    }
  };

  return {
    view,
    editing,
    form,
    switchMode,
    error,
    busy,
    changed: JSON.stringify(form) !== JSON.stringify(startForm),
    change: (next) => {
      setForm((current) => ({ ...current, ...next }));
      onFormChange();
    },
    add: () => toList('add'),
    editFromList: (target) => {
      load(target);
      const n = reads.next();
      profileApi.getProfile(target.id).then(
        (fresh) => {
          if (reads.isLatest(n)) load(fresh);
        },
        () => undefined,
      );
    },
    save,
    remove,
    cancel: done,
    setError,
  };
}
