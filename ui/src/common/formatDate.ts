import { localeTag } from '../i18n/translate';

const formats = new Map<string, Intl.DateTimeFormat>();

/** The local date in the interface language's locale; "—" without a time. */
export function formatDate(time: number | string | null | undefined, language: string): string {
  const ms = typeof time === 'string' ? Date.parse(time) : time;
  if (ms === null || ms === undefined || !Number.isFinite(ms) || ms === 0) return '—';
  const locale = localeTag(language);
  let format = formats.get(locale);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { dateStyle: 'short', timeStyle: 'medium' });
    formats.set(locale, format);
  }
  return format.format(ms);
}
