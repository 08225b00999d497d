import { serverImagesShown } from '../common/constants';
import type { Language } from '../i18n/translate';
import en from './content/en.md?raw';
import vi from './content/vi.md?raw';
import { parseGuide, type Guide } from './markdown';

export const GUIDE_TEXTS: Record<Language, string> = { en, vi };

const parsed = new Map<string, Guide>();

/** The guide of a language, parsed once per language and feature set. */
export function guideFor(language: Language, serverImages: boolean = serverImagesShown): Guide {
  const key = `${language}:${serverImages}`;
  let guide = parsed.get(key);
  if (!guide) {
    guide = parseGuide(GUIDE_TEXTS[language], { 'server-images': serverImages });
    parsed.set(key, guide);
  }
  return guide;
}

/** Where a guide picture is served. */
export function guideImage(language: Language, name: string): string {
  return `/guide-assets/${language}/${name}.webp`;
}
