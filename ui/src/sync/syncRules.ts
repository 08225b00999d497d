/** Rules of the folder-sync dialog: patterns, counts and action labels. */
import type { FolderSyncPreview } from '../ipc/records';
import { msg } from '../i18n/translate';

export const SYNC_PAGE_SIZE = 50;

const ACTION_LABELS: Record<string, string> = {
  New: msg('New'),
  Changed: msg('Changed'),
  Unverified: msg('Unverified'),
  Unchanged: msg('Unchanged'),
  Filtered: msg('Filtered'),
  Skipped: msg('Skipped'),
};

/** One pattern per line; empty lines dropped, others kept exactly (spaces are literal). */
export function patternLines(text: string): string[] {
  return text.split(/\r?\n/).filter((line) => line !== '');
}

export function previewCounts(preview: FolderSyncPreview): { replacements: number; uploads: number } {
  const replacements = preview.changed_files + preview.unverified_files;
  return { replacements, uploads: preview.new_files + replacements };
}

/** The translated label of a known action; any other value as it comes. */
export function actionLabel(action: string, translate: (text: string) => string): string {
  const key = ACTION_LABELS[action];
  return key ? translate(key) : action;
}
