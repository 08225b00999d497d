import { useCallback } from 'react';
import { VI } from './dictionary';
import { useLanguageStore, type Language } from './language';

export { LANGUAGES, isLanguage, localeTag, useLanguageStore, type Language } from './language';
export { msg } from './msg';

export type TextValues = Record<string, string | number | boolean | null | undefined>;

const PLACEHOLDER = /\{(\w+)\}/g;

/** The text in the language, with each "{name}" that has a value filled in; plain text, never markup. */
export function translate(language: Language | string, text: string, values?: TextValues): string {
  const base = language === 'vi' ? (VI[text] ?? text) : text;
  if (!values) return base;
  return base.replace(PLACEHOLDER, (whole: string, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(values, name)) return whole;
    const value = values[name];
    return value === null || value === undefined ? whole : String(value);
  });
}

/** Translates in the language in use now; for stores, toasts and helpers outside components. */
export function t(text: string, values?: TextValues): string {
  return translate(useLanguageStore.getState().language, text, values);
}

export function useLanguage(): Language {
  return useLanguageStore((s) => s.language);
}

/** A translator bound to the language in use; the component draws again when it changes. */
export function useT(): (text: string, values?: TextValues) => string {
  const language = useLanguage();
  return useCallback((text: string, values?: TextValues) => translate(language, text, values), [language]);
}

/** The singular key for exactly one, the plural key otherwise (0 included). */
export function counted(count: number, singular: string, plural: string): string {
  return count === 1 ? singular : plural;
}
