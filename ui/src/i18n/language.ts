import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { persistedStorage } from '../base/browserStorage';

export type Language = 'en' | 'vi';
export type LanguagePreference = Language | 'system';

export const LANGUAGES: ReadonlyArray<{ value: Language; label: string }> = [
  { value: 'en', label: 'English' },
  { value: 'vi', label: 'Tiếng Việt' },
];

export function isLanguage(value: unknown): value is Language {
  return value === 'en' || value === 'vi';
}

function isPreference(value: unknown): value is LanguagePreference {
  return isLanguage(value) || value === 'system';
}

/** "vi" for a Vietnamese language tag, else "en". */
export function languageOfTag(tag: string | undefined | null): Language {
  const lower = (tag ?? '').toLowerCase();
  return lower === 'vi' || lower.startsWith('vi-') ? 'vi' : 'en';
}

/** The web view's own language, before the back end has told the system's. */
export function webViewLanguage(): Language {
  if (typeof navigator === 'undefined') return 'en';
  return languageOfTag(navigator.languages?.[0] ?? navigator.language);
}

interface LanguageState {
  preference: LanguagePreference;
  system: Language;
  language: Language;
  setPreference(preference: LanguagePreference): void;
  setSystemLanguage(system: Language): void;
}

const inUse = (preference: LanguagePreference, system: Language): Language =>
  preference === 'system' ? system : preference;

export const useLanguageStore = create<LanguageState>()(
  persist(
    (set, get) => {
      const system = webViewLanguage();
      return {
        preference: 'system',
        system,
        language: system,
        setPreference: (preference) => set({ preference, language: inUse(preference, get().system) }),
        setSystemLanguage: (next) => set({ system: next, language: inUse(get().preference, next) }),
      };
    },
    {
      name: 'ambrel-data-language',
      version: 0,
      storage: persistedStorage(),
      partialize: ({ preference, system }) => ({ preference, system }),
      merge: (persisted, current) => {
        const stored = (persisted ?? {}) as Partial<LanguageState>;
        const preference = isPreference(stored.preference) ? stored.preference : current.preference;
        const system = isLanguage(stored.system) ? stored.system : current.system;
        return { ...current, preference, system, language: inUse(preference, system) };
      },
    },
  ),
);

/** "vi-VN" for Vietnamese, "en-US" for anything else. */
export function localeTag(language: string = useLanguageStore.getState().language): string {
  return language === 'vi' ? 'vi-VN' : 'en-US';
}
