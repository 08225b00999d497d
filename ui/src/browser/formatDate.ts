import { localeTag } from '../i18n/translate';

/** The local date in the interface language's locale; "—" without a time. */
export function formatDate(time: number | string | null | undefined, language: string): string {
  const ms = typeof time === 'string' ? Date.parse(time) : time;
  if (ms === null || ms === undefined || !Number.isFinite(ms) || ms === 0) return '—';
  return new Date(ms).toLocaleString(localeTag(language));
}
