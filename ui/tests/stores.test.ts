import { beforeEach, describe, expect, it, vi } from 'vitest';

// Persisted stores read local storage when their module loads: each case loads them afresh.
async function load() {
  vi.resetModules();
  return {
    settings: (await import('../src/common/stores/settings')).useSettingsStore,
    app: (await import('../src/common/stores/app')).useAppStore,
    clipboard: (await import('../src/common/stores/clipboard')).useClipboardStore,
    history: (await import('../src/common/stores/history')).useHistoryStore,
    profiles: (await import('../src/common/stores/profiles')).useProfileStore,
    language: (await import('../src/i18n/language')).useLanguageStore,
  };
}

const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? 'null');

beforeEach(() => localStorage.clear());

describe('persisted stores', () => {
  it('read the earlier client\'s key until the first change moves it', async () => {
    localStorage.setItem('ambrel-s3-client-settings', JSON.stringify({ state: { maxConcurrentTransfers: 9 }, version: 0 }));
    const { settings } = await load();
    expect(settings.getState().maxConcurrentTransfers).toBe(9);
    expect(settings.getState().partsPerUpload).toBe(4);
    settings.getState().setDefaultRegion('eu-west-1');
    expect(stored('ambrel-data-settings')).toMatchObject({ state: { maxConcurrentTransfers: 9, defaultRegion: 'eu-west-1' }, version: 0 });
    expect(localStorage.getItem('ambrel-s3-client-settings')).toBeNull();
  });

  it('keep settings inside their bounds', async () => {
    const { settings } = await load();
    const s = () => settings.getState();
    for (const [value, expected] of [[32, 0], [1_048_577, 0], [100.5, 0], [64, 64], [1_048_576, 1_048_576], [0, 0]] as const) {
      s().setTransferBandwidthKiB(value);
      expect(s().transferBandwidthKiB, `bandwidth ${value}`).toBe(expected);
    }
    s().setPartsPerUpload(0);
    s().setPartsPerUpload(17);
    expect(s().partsPerUpload).toBe(4);
    for (const [value, expected] of [[0.4, 1], [150, 100], [2.6, 3]] as const) {
      s().setMaxTextPreviewSizeMb(value);
      expect(s().maxTextPreviewSizeMb).toBe(expected);
    }
  });

  it('migrate an old app state and drop an old clipboard', async () => {
    localStorage.setItem(
      'ambrel-data-app-v2',
      JSON.stringify({ state: { themeMode: 'dark', tabs: [1], activeTabId: 1, sidebarWidth: 300 }, version: 0 }),
    );
    localStorage.setItem('ambrel-data-clipboard', JSON.stringify({ state: { items: [{ profileId: 'p' }], mode: 'move' }, version: 0 }));
    const { app, clipboard } = await load();
    expect(app.getState()).toMatchObject({ themeMode: 'dark', sidebarWidth: 300 });
    expect(stored('ambrel-data-app-v2')).toEqual({
      state: { themeMode: 'dark', sidebarOpen: true, sidebarWidth: 300, discoveredRegions: {} },
      version: 1,
    });
    expect(clipboard.getState()).toMatchObject({ items: [], mode: 'copy' });
  });

  it('ignore unreadable values and unknown language choices', async () => {
    localStorage.setItem('ambrel-data-settings', '{not json');
    localStorage.setItem('ambrel-data-language', JSON.stringify({ state: { preference: 'fr', system: 'vi' }, version: 0 }));
    const { settings, language } = await load();
    expect(settings.getState().maxConcurrentTransfers).toBe(5);
    expect(language.getState()).toMatchObject({ preference: 'system', system: 'vi', language: 'vi' });
    language.getState().setPreference('en');
    expect(language.getState().language).toBe('en');
  });

  it('keep recent paths per profile and cut the lists', async () => {
    const { history } = await load();
    const h = () => history.getState();
    h().addPath('s3://a/', 'p1');
    h().addPath('s3://a/', 'p2');
    expect(h().recentPaths).toEqual(['s3://a/']);
    expect(h().recentPathEntries).toHaveLength(2);
    for (let i = 0; i < 21; i++) h().addPath(`s3://b${i}/`, 'p1');
    expect(h().recentPaths).toHaveLength(20);
    expect(h().recentPaths).not.toContain('s3://a/');
    for (let i = 0; i < 51; i++)
      h().addRecent({ key: `k${i}`, name: 'n', bucket: 'b', region: 'r', profileId: 'p1', isFolder: false });
    expect(h().recentItems).toHaveLength(50);
    expect(h().recentItems.at(-1)?.key).toBe('k1');
    h().clearHistory('p1');
    expect(h().recentPaths).toHaveLength(20);
    expect(h().recentItems).toEqual([]);
  });

  it('rebuild path entries of an older history', async () => {
    localStorage.setItem('ambrel-data-history', JSON.stringify({ state: { recentPaths: ['s3://x/'] }, version: 0 }));
    const { history } = await load();
    expect(history.getState().recentPathEntries).toEqual([{ path: 's3://x/' }]);
  });

  it('clear a cut of another profile on a switch, but keep a copy', async () => {
    const { clipboard, profiles } = await load();
    clipboard.getState().copy([{ profileId: 'p1', key: 'a' }]);
    profiles.getState().setActiveProfileId('p2');
    expect(clipboard.getState().items).toHaveLength(1);
    clipboard.getState().cut([{ profileId: 'p1', key: 'a' }]);
    profiles.getState().setActiveProfileId('p3');
    expect(clipboard.getState().items).toEqual([]);
  });
});
