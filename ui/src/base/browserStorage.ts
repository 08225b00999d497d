/**
 * Local storage under the page's stores. Keys begin with "ambrel-data-"; the earlier S3 client
 * left the same keys under "ambrel-s3-client-", which are read until the store first writes.
 */
import { createJSONStorage, type PersistStorage } from 'zustand/middleware';

export const KEY_PREFIX = 'ambrel-data-';
const LEGACY_PREFIX = 'ambrel-s3-client-';

function legacyTwin(key: string): string | null {
  return key.startsWith(KEY_PREFIX) ? LEGACY_PREFIX + key.slice(KEY_PREFIX.length) : null;
}

function storage(): Storage {
  return window.localStorage;
}

export const browserStorage = {
  getItem(key: string): string | null {
    const value = storage().getItem(key);
    if (value !== null) return value;
    const twin = legacyTwin(key);
    return twin ? storage().getItem(twin) : null;
  },
  setItem(key: string, value: string): void {
    storage().setItem(key, value);
    const twin = legacyTwin(key);
    if (twin) storage().removeItem(twin);
  },
  removeItem(key: string): void {
    storage().removeItem(key);
    const twin = legacyTwin(key);
    if (twin) storage().removeItem(twin);
  },
};

/** The `{state, version}` stored form through `browserStorage`; undefined without local storage. */
export function persistedStorage<S>(): PersistStorage<S> | undefined {
  return createJSONStorage<S>(() => {
    storage(); // throws where local storage cannot be used
    return browserStorage;
  });
}

/** Plain keys: a JSON object each, read and written directly; bad or missing values are empty. */
export function readPlainObject(key: string): Record<string, unknown> {
  try {
    const value: unknown = JSON.parse(storage().getItem(key) ?? '{}');
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export function writePlainObject(key: string, value: Record<string, unknown>): void {
  try {
    storage().setItem(key, JSON.stringify(value));
  } catch {
    // A full or missing local storage only loses the preference.
  }
}
