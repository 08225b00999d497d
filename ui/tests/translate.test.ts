import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { VI } from '../src/i18n/dictionary';
import { localeTag, translate } from '../src/i18n/translate';
import { languageOfTag } from '../src/i18n/language';
import { usedTextKeys } from './support/textKeys';

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('translation', () => {
  it('translates known texts and leaves others alone', () => {
    expect(translate('vi', 'Cancel')).toBe('Hủy');
    expect(translate('en', 'Cancel')).toBe('Cancel');
    expect(translate('vi', 'Not a key of the dictionary')).toBe('Not a key of the dictionary');
  });

  it('fills placeholders that have a value and keeps the others visible', () => {
    expect(translate('en', '{count} files', { count: 3 })).toBe('3 files');
    expect(translate('en', '{count} files', { count: 0 })).toBe('0 files');
    expect(translate('en', 'Edit {name}', { name: null })).toBe('Edit {name}');
    expect(translate('en', 'Edit {name}', {})).toBe('Edit {name}');
    expect(translate('en', '{a} and {a}', { a: false })).toBe('false and false');
    expect(translate('en', 'Edit {name}', { name: '<b>x</b>' })).toBe('Edit <b>x</b>');
  });

  it('picks the language and locale', () => {
    expect(languageOfTag('vi-VN')).toBe('vi');
    expect(languageOfTag('VI')).toBe('vi');
    expect(languageOfTag('en-GB')).toBe('en');
    expect(languageOfTag(undefined)).toBe('en');
    expect(localeTag('vi')).toBe('vi-VN');
    expect(localeTag('fr')).toBe('en-US');
  });

  it('has a Vietnamese text with the same placeholders for every text the code uses', () => {
    const used = usedTextKeys(join(process.cwd(), 'src'));
    expect(used.size).toBeGreaterThan(300);
    const missing = [...used.keys()].filter((key) => !(key in VI));
    expect(missing).toEqual([]);
    const mismatched = Object.entries(VI).filter(([key, text]) => placeholders(key).join() !== placeholders(text).join());
    expect(mismatched).toEqual([]);
    const unused = Object.keys(VI).filter((key) => !used.has(key));
    expect(unused).toEqual([]);
  });
});
