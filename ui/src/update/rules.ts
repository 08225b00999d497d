/** What the update prompts decide from the updater's state; no drawing, no calls. */
import { msg } from '../i18n/translate';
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
