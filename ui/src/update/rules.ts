/** What the update prompts decide from the updater's state; no drawing, no calls. */
import { localeTag, msg } from '../i18n/translate';
import type { IdleCheck, UpdateStateView } from '../ipc/commands';

/** A check is due on focus: the build updates itself, automatic updates are on, nothing is under way and the last check is 1800 s old. */
export const FOCUS_CHECK_SECONDS = 1800;

export function focusCheckDue(view: UpdateStateView | null, nowSeconds: number): boolean {
  if (!view || view.manual !== null || !view.settings.automatic) return false;
  if (!['idle', 'up_to_date', 'failed'].includes(view.phase.state)) return false;
  return view.last_checked === null || nowSeconds - view.last_checked >= FOCUS_CHECK_SECONDS;
}

export function readyVersion(view: UpdateStateView | null): string | null {
  return view && view.phase.state === 'ready' ? view.phase.version : null;
}

export function readyNotes(view: UpdateStateView | null): string | null {
  return view && view.phase.state === 'ready' ? view.phase.notes : null;
}

/** The ask dialog: an update is ready, not put off, not yet answered, and the busy dialog is closed. */
export function askOpen(
  view: UpdateStateView | null,
  laterFor: string | null,
  promptedFor: string | null,
  confirmOpen: boolean,
): boolean {
  const version = readyVersion(view);
  return !!version && !view?.install_when_idle && version !== laterFor && version !== promptedFor && !confirmOpen;
}

/** The busy dialog's first line, as an English key and its values. */
export function busyLine(counts: IdleCheck): { text: string; values: Record<string, number> } {
  if (counts.backups > 0 && counts.transfers > 0)
    return { text: msg('{backups} backup or restore run(s) and {transfers} transfer(s) are running.'), values: { ...counts } };
  if (counts.backups > 0) return { text: msg('{backups} backup or restore run(s) are running.'), values: { backups: counts.backups } };
  return { text: msg('{transfers} transfer(s) are running.'), values: { transfers: counts.transfers } };
}

/** The share of a download done, 0..100; null without a known total. */
export function downloadPercent(view: UpdateStateView): number | null {
  const phase = view.phase;
  if (phase.state !== 'downloading' || !phase.total) return null;
  return Math.min(100, Math.floor((phase.downloaded / phase.total) * 100));
}

const MANUAL_TEXTS: Record<string, string> = {
  portable: msg('This portable copy does not update itself. Download the new version from Ambrel Cloud and replace this folder.'),
  package: msg('Installed from an rpm package: install new versions with the new package from Ambrel Cloud.'),
  translocated: msg(
    'macOS runs Ambervault from a temporary copy, which cannot be updated. Move Ambervault to the Applications folder and open it from there.',
  ),
};

export interface StatusLine {
  text: string;
  values?: Record<string, string | number>;
  error?: boolean;
}

/** The settings page's status line under "Version {version}", as an English key and its values. */
export function updateStatusLine(view: UpdateStateView, language: string): StatusLine {
  if (view.manual !== null)
    return { text: MANUAL_TEXTS[view.manual] ?? msg('This build was not made by an installer, so it does not update itself.') };
  const phase = view.phase;
  switch (phase.state) {
    case 'checking':
      return { text: msg('Checking for a new version…') };
    case 'up_to_date':
      if (view.last_checked === null) return { text: msg('You are running the latest version.') };
      return {
        text: msg('You have the latest version (checked {time}).'),
        values: {
          time: new Intl.DateTimeFormat(localeTag(language), { dateStyle: 'short', timeStyle: 'short' }).format(view.last_checked * 1000),
        },
      };
    case 'downloading': {
      const percent = downloadPercent(view);
      return percent === null
        ? { text: msg('Downloading version {version}…'), values: { version: phase.version } }
        : { text: msg('Downloading version {version}… {percent}%'), values: { version: phase.version, percent } };
    }
    case 'ready':
      return { text: msg('Version {version} of Ambervault is downloaded and ready.'), values: { version: phase.version } };
    case 'installing':
      return { text: msg('Installing version {version}. Ambervault will start again by itself.'), values: { version: phase.version } };
    case 'failed':
      return { text: msg('Could not update: {message}'), values: { message: phase.message }, error: true };
    default:
      return {
        text: view.settings.automatic ? msg('Ambervault looks for a new version shortly after it starts.') : msg('Not checked yet.'),
      };
  }
}
