/** The user guide and the guided tour in Chromium with the fake host. */
import { describe, expect, it } from 'vitest';
import { translate } from '../src/i18n/translate';
import { makeProfile, memoryBackEnd } from '../tests/support/fakeHost';
import { OVERVIEW_TOUR } from '../src/tour/tours';
import { openApp, servedApp, shot, type PageOptions } from './harness';

const served = servedApp();

// Playwright marks the page as automated; these tests want the tour to start by itself.
const NOT_AUTOMATED = `Object.defineProperty(navigator, 'webdriver', { get: () => false });`;

// Audio without sound. The tour hands its clips to the player as blob addresses of the files it
// fetched; each play is recorded with the cue on screen and the file the address was made from.
// "play" ends each clip at once, is refused like an autoplay policy (always, or only without a user's
// click), or is refused as a web view without a media engine for the clips does.
type AudioMode = 'ends' | 'refused' | 'refused-until-click' | 'unsupported';
const AUDIO_STUB = (mode: AudioMode) => `
(() => {
  window.__clips = [];
  const fetched = new WeakMap();
  const addresses = new Map();
  const fetchAsset = window.fetch;
  window.fetch = async (...args) => {
    const response = await fetchAsset(...args);
    const blob = response.blob.bind(response);
    response.blob = async () => { const b = await blob(); fetched.set(b, String(args[0])); return b; };
    return response;
  };
  // A play() counts as the user's while a click of theirs is being handled.
  let clicking = false;
  addEventListener('click', (event) => { clicking = event.isTrusted; }, true);
  addEventListener('click', () => { clicking = false; });
  const address = URL.createObjectURL;
  URL.createObjectURL = (b) => { const made = address(b); if (fetched.has(b)) addresses.set(made, fetched.get(b)); return made; };
  HTMLMediaElement.prototype.play = function () {
    const mode = ${JSON.stringify(mode)};
    if (mode === 'unsupported') return Promise.reject(new DOMException('unsupported', 'NotSupportedError'));
    if (mode === 'refused' || (mode === 'refused-until-click' && !clicking))
      return Promise.reject(new DOMException('blocked', 'NotAllowedError'));
    window.__clips.push([document.querySelector('[data-tour-cue]')?.getAttribute('data-tour-cue'), addresses.get(this.src) ?? this.src]);
    // A clip the user's click started goes on playing, so that its controls stay on screen.
    if (mode !== 'refused-until-click') setTimeout(() => this.dispatchEvent(new Event('ended')), 30);
    return Promise.resolve();
  };
  HTMLMediaElement.prototype.pause = function () {};
})();
`;
const playedClips = (page: import('playwright-core').Page) =>
  page.evaluate(() => (window as unknown as { __clips: Array<[string, string]> }).__clips);

async function openShell(path: string, options: PageOptions & { init?: string[] } = {}) {
  const memory = memoryBackEnd({ profiles: [makeProfile({ id: 'p1', name: 'Office' })], active: 'p1' });
  const app = await openApp(served.context, memory.handlers, options);
  for (const script of options.init ?? []) await app.page.addInitScript(script);
  await app.page.goto(`${served.origin}${path}`);
  return app;
}

describe('the user guide', () => {
  it('searches without accents and moves between sections, in Vietnamese', async () => {
    const t = (text: string, values?: Record<string, string | number>) => translate('vi', text, values);
    const { page } = await openShell('/guide', { language: 'vi' });
    await page.getByRole('heading', { name: t('User guide') }).waitFor();
    await page.getByRole('heading', { name: '1.1 Ambervault làm gì' }).waitFor();
    await page.getByLabel(t('Search the guide')).fill('dong bo');
    const result = page.getByRole('button', { name: /6\.1 Đồng bộ thư mục lên bucket/ });
    await result.waitFor();
    // A title match comes first.
    expect(await page.locator('[data-subcomponent="GuideContents"] .MuiListItemButton-root').first().textContent()).toContain('Đồng bộ thư mục');
    await result.click();
    await page.getByRole('heading', { name: '6.1 Đồng bộ thư mục lên bucket' }).waitFor();
    await shot(page, 'guide-search-vi-light');
    await page.getByLabel(t('Search the guide')).fill('   ');
    await page.getByText('1. Bắt đầu', { exact: true }).waitFor();
    await page.getByLabel(t('Search the guide')).fill('zzzz');
    await page.getByText(t('No section matches "{query}".', { query: 'zzzz' })).waitFor();
    await page.getByRole('button', { name: t('Clear') }).click();
    await page.getByRole('button', { name: /7\.1 Tổng quan sao lưu 3-2-1/ }).first().click();
    await page.getByRole('button', { name: /7\.2 Nguồn và nơi đến/ }).last().click();
    await page.getByRole('heading', { name: '7.2 Nguồn và nơi đến' }).waitFor();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('ambrel-data-guide') ?? '{}'));
    expect(stored.state.section).toBe('backup-sources');
    await page.close();
  });

  it('opens from F1 and from a page guide button, follows section links and shows pictures full size', async () => {
    const { page } = await openShell('/', { storage: { 'ambrel-data-guide': { state: { section: 'no-such-section' }, version: 0 } } });
    await page.getByRole('button', { name: 'Office' }).waitFor();
    await page.keyboard.press('F1');
    await page.waitForURL(/\/guide$/);
    // A stored section that no longer exists opens the first one.
    await page.getByRole('heading', { name: '1.1 What Ambervault does' }).waitFor();
    await page.goto(`${served.origin}/sync`);
    await page.getByRole('button', { name: 'Open the guide' }).click();
    await page.getByRole('heading', { name: '7.1 3-2-1 backup at a glance' }).waitFor();
    await page.getByRole('button', { name: /9\.2 Troubleshooting/ }).click();
    await page.getByRole('button', { name: 'Ransomware guard', exact: true }).click();
    await page.getByRole('heading', { name: '7.7 Ransomware guard' }).waitFor();
    const picture = page.locator('img[data-guide-picture="guard"]');
    expect(await picture.getAttribute('loading')).toBe('lazy');
    expect(await picture.getAttribute('src')).toBe('/guide-assets/en/guard.webp');
    await picture.click();
    await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await page.close();
  });
});

describe('the guided tour', () => {
  it('starts by itself once and walks every cue with the narration', async () => {
    const { page } = await openShell('/', { init: [NOT_AUTOMATED, AUDIO_STUB('ends')] });
    const region = page.getByRole('region', { name: 'Guided tour' });
    await region.waitFor({ timeout: 30_000 });
    await shot(page, 'tour-welcome-en-light');
    await page.waitForURL(/\/sync$/, { timeout: 60_000 });
    await page.locator('[data-tour-spotlight]').waitFor();
    await region.waitFor({ state: 'detached', timeout: 60_000 });
    const played = await playedClips(page);
    const all = OVERVIEW_TOUR.steps.flatMap((step) => step.cues.map((cue) => `${step.id}.${cue.id}`));
    const optional = OVERVIEW_TOUR.steps.flatMap((step) => step.cues.filter((cue) => cue.optional).map((cue) => `${step.id}.${cue.id}`));
    // Each cue's own clip, in order; only optional cues whose element is not on screen are skipped.
    for (const [cue, src] of played) expect(src).toContain(`/media/tour/en/overview/${cue.replace('.', '__')}.mp3`);
    const cues = played.map(([cue]) => cue);
    expect(cues).toEqual(all.filter((cue) => cues.includes(cue)));
    expect(all.filter((cue) => !cues.includes(cue) && !optional.includes(cue))).toEqual([]);
    expect(await page.evaluate(() => localStorage.getItem('ambrel-data-tours-seen'))).toBe('{"overview":1}');
    await page.close();
  });

  it('offers "Turn sound on" when autoplay is refused', async () => {
    const { page } = await openShell('/', { init: [NOT_AUTOMATED, AUDIO_STUB('refused')] });
    const region = page.getByRole('region', { name: 'Guided tour' });
    await region.getByRole('button', { name: 'Turn sound on' }).waitFor({ timeout: 30_000 });
    expect(await region.getByRole('button', { name: 'Pause' }).count()).toBe(0);
    await page.keyboard.press('Escape');
    await region.waitFor({ state: 'detached' });
    await page.close();
  });

  it('"Turn sound on" on a later cue plays that cue\'s clip', async () => {
    const { page } = await openShell('/', { init: [NOT_AUTOMATED, AUDIO_STUB('refused-until-click')] });
    const region = page.getByRole('region', { name: 'Guided tour' });
    await region.getByRole('button', { name: 'Turn sound on' }).waitFor({ timeout: 30_000 });
    // On to the side bar's step while sound stays blocked: its clips go by the timer.
    await region.getByRole('button', { name: 'Next' }).click();
    await region.getByRole('button', { name: 'Next' }).click();
    await region.getByText('Step 3 of 7').waitFor();
    expect(await playedClips(page)).toEqual([]);
    await region.getByRole('button', { name: 'Turn sound on' }).click();
    await expect.poll(() => playedClips(page)).not.toEqual([]);
    // The clip of the cue on screen when the sound came on (the timer may have moved on a cue).
    const [shown, file] = (await playedClips(page))[0]!;
    expect(shown).toMatch(/^sidebar\./);
    expect(file).toContain(`/media/tour/en/overview/${shown.replace('.', '__')}.mp3`);
    await region.getByRole('button', { name: 'Mute' }).waitFor();
    await page.keyboard.press('Escape');
    await region.waitFor({ state: 'detached' });
    await page.close();
  });

  it('says so when the web view cannot play the narration, and then moves only on Next', async () => {
    const { page } = await openShell('/', { init: [NOT_AUTOMATED, AUDIO_STUB('unsupported')] });
    const region = page.getByRole('region', { name: 'Guided tour' });
    await region.getByText('The narration cannot play in this window. Click Next to go on.').waitFor({ timeout: 30_000 });
    for (const name of ['Pause', 'Mute', 'Turn sound on']) expect(await region.getByRole('button', { name }).count()).toBe(0);
    await shot(page, 'tour-without-sound-en-light');
    await region.getByText('Step 1 of 7').waitFor();
    await region.getByRole('button', { name: 'Next' }).click();
    await region.getByText('Step 2 of 7').waitFor();
    await region.getByText('The narration cannot play in this window. Click Next to go on.').waitFor();
    await page.keyboard.press('Escape');
    await region.waitFor({ state: 'detached' });
    await page.close();
  });

  it("starts from the welcome screen's button over the shell, which replaces the welcome screen", async () => {
    const { page } = await openApp(served.context, memoryBackEnd().handlers, {});
    await page.addInitScript(AUDIO_STUB('ends'));
    // The window opens the page as "/index.html".
    await page.goto(`${served.origin}/index.html`);
    await page.locator('[data-component="Welcome"]').waitFor();
    await page.getByRole('button', { name: 'Guided tour' }).click();
    await page.getByRole('region', { name: 'Guided tour' }).waitFor();
    await page.locator('[data-component="AppShell"]').waitFor();
    expect(await page.locator('[data-component="Welcome"]').count()).toBe(0);
    expect(new URL(page.url()).pathname).toBe('/');
    await page.close();
  });

  it('without a manifest shows no sound buttons and moves only on Next', async () => {
    const { page } = await openShell('/', { init: [AUDIO_STUB('ends')] });
    await page.route('**/media/tour/manifest.json', (route) => route.fulfill({ status: 404, body: '' }));
    await page.getByRole('button', { name: 'Office' }).waitFor();
    // Started by hand, under automation too.
    await page.getByRole('button', { name: 'Guided tour' }).click();
    const region = page.getByRole('region', { name: 'Guided tour' });
    await region.getByText('Step 1 of 7').waitFor();
    await region.getByText(/Welcome to Ambervault/).waitFor();
    for (const name of ['Pause', 'Mute', 'Turn sound on']) expect(await region.getByRole('button', { name }).count()).toBe(0);
    await region.getByRole('button', { name: 'Next' }).click();
    await region.getByText('Step 2 of 7').waitFor();
    await region.getByRole('button', { name: 'Close the tour' }).click();
    await region.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => localStorage.getItem('ambrel-data-tours-seen'))).toBeNull();
    await page.close();
  });
});
