import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AUTO_START_ATTEMPTS, scheduleAutoStart, underAutomation } from '../src/tour/autoStart';
import { lookupCue } from '../src/tour/lookup';
import { ADVANCE_DELAY_MS, loadClip, Narrator, type Clip, type Player } from '../src/tour/narration';
import { narrationHooks, TOURS_SEEN_KEY, tourToAutoStart, useTourStore } from '../src/tour/store';
import { stepTexts } from '../src/tour/texts';
import { OVERVIEW_TOUR, type TourStep } from '../src/tour/tours';
import { S3_CONFIG_LABEL } from '../src/common/navLabels';
import { translate } from '../src/i18n/translate';

const position = () => {
  const { stepIndex, cueIndex, tourId } = useTourStore.getState();
  return tourId ? `${OVERVIEW_TOUR.steps[stepIndex]!.id}.${OVERVIEW_TOUR.steps[stepIndex]!.cues[cueIndex]!.id}` : 'ended';
};

beforeEach(() => {
  localStorage.clear();
  useTourStore.getState().close();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('tour controls', () => {
  it('moves by cue, by step and back, and resets everything when it ends', () => {
    const tour = useTourStore.getState();
    tour.start('overview');
    expect(position()).toBe('welcome.intro');
    tour.advance();
    expect(position()).toBe('welcome.controls');
    tour.advance();
    expect(position()).toBe('topBar.account');
    tour.advance();
    tour.pause();
    tour.prev();
    expect(position()).toBe('topBar.account');
    expect(useTourStore.getState().paused).toBe(false);
    tour.prev();
    expect(position()).toBe('welcome.intro');
    tour.next();
    tour.next();
    expect(position()).toBe('sidebar.nav');
    tour.setMuted(true);
    tour.setAudioBlocked(true);
    for (let i = 0; i < 5; i += 1) tour.next();
    expect(position()).toBe('ended');
    expect(useTourStore.getState()).toMatchObject({ muted: false, audioBlocked: false, paused: false, stepIndex: 0 });
    // Pause and resume only act while a tour runs.
    tour.pause();
    expect(useTourStore.getState().paused).toBe(false);
    // Started by hand, nothing is recorded.
    expect(localStorage.getItem(TOURS_SEEN_KEY)).toBeNull();
  });

  it('records an automatic start and picks the tour again only for a higher version', () => {
    expect(tourToAutoStart()?.id).toBe('overview');
    useTourStore.getState().start('overview', true);
    expect(JSON.parse(localStorage.getItem(TOURS_SEEN_KEY)!)).toEqual({ overview: 1 });
    expect(tourToAutoStart()).toBeUndefined();
    expect(tourToAutoStart([{ ...OVERVIEW_TOUR, version: 2 }])?.version).toBe(2);
    localStorage.setItem(TOURS_SEEN_KEY, 'not json');
    expect(tourToAutoStart()?.id).toBe('overview');
  });
});

describe('tour texts', () => {
  // The sidebar cue sends the newcomer to a heading: it must be the one the sidebar shows.
  it.each(['en', 'vi'] as const)('names the sidebar heading as the sidebar shows it in %s', (language) => {
    const nav = stepTexts('overview', 'sidebar', language)!.cues.nav!;
    expect(nav).toContain(translate(language, S3_CONFIG_LABEL));
    expect(nav).not.toContain(translate(language, 'Advanced'));
  });
});

describe('automatic start', () => {
  it('tries after 2 s and every 1.5 s, 40 times in all, then gives up', () => {
    vi.useFakeTimers();
    const isFree = vi.fn(() => false);
    scheduleAutoStart(isFree);
    vi.advanceTimersByTime(1999);
    expect(isFree).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(isFree).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1500 * 100);
    expect(isFree).toHaveBeenCalledTimes(AUTO_START_ATTEMPTS);
    expect(useTourStore.getState().tourId).toBeNull();
  });

  it('starts once the window is free and never again for that version', () => {
    vi.useFakeTimers();
    let free = false;
    scheduleAutoStart(() => free);
    vi.advanceTimersByTime(2000 + 1500);
    free = true;
    vi.advanceTimersByTime(1500);
    expect(position()).toBe('welcome.intro');
    useTourStore.getState().close();
    const isFree = vi.fn(() => true);
    scheduleAutoStart(isFree);
    vi.advanceTimersByTime(60_000);
    expect(isFree).not.toHaveBeenCalled();
  });

  it('stops trying when a tour already runs, and knows a page under automation', () => {
    vi.useFakeTimers();
    const isFree = vi.fn(() => false);
    scheduleAutoStart(isFree);
    useTourStore.getState().start('overview');
    vi.advanceTimersByTime(60_000);
    expect(isFree).not.toHaveBeenCalled();
    let automated = true;
    Object.defineProperty(navigator, 'webdriver', { configurable: true, get: () => automated });
    expect(underAutomation()).toBe(true);
    automated = false;
    expect(underAutomation()).toBe(false);
    Reflect.deleteProperty(navigator, 'webdriver');
  });
});

class FakePlayer extends EventTarget {
  src = '';
  muted = false;
  currentTime = 0;
  preload = '';
  error: { code: number } | null = null;
  playing = false;
  refuse: string | null = null;
  plays = 0;
  play(): Promise<void> {
    this.plays += 1;
    if (this.refuse) return Promise.reject(new DOMException('refused', this.refuse));
    this.playing = true;
    return Promise.resolve();
  }
  pause(): void {
    this.playing = false;
  }
  end(): void {
    this.playing = false;
    this.dispatchEvent(new Event('ended'));
  }
}

describe('narration', () => {
  const clip: Clip = { file: 'en/overview/welcome__intro.mp3', durationMs: 4000, hash: 'x' };
  const clipAt = (name: string): Clip => ({ ...clip, file: `en/overview/${name}.mp3` });
  let player: FakePlayer;
  let preloader: FakePlayer;
  let narrator: Narrator;
  let advances: number;
  // Clips whose fetch fails; the others are handed over under their own path.
  let missing: Set<string>;

  beforeEach(() => {
    vi.useFakeTimers();
    useTourStore.getState().start('overview');
    player = new FakePlayer();
    preloader = new FakePlayer();
    advances = 0;
    missing = new Set();
    narrator = new Narrator(
      player as unknown as Player,
      preloader as unknown as Player,
      narrationHooks(() => (advances += 1)),
      (wanted) => (missing.has(wanted.file) ? Promise.reject(new Error('404')) : Promise.resolve(`/media/tour/${wanted.file}`)),
    );
  });

  it('advances 350 ms after a clip ends, and preloads the next clip', async () => {
    narrator.play(clip, clipAt('welcome__controls'));
    await vi.advanceTimersByTimeAsync(0);
    expect(player.src).toBe('/media/tour/en/overview/welcome__intro.mp3');
    expect(preloader.src).toBe('/media/tour/en/overview/welcome__controls.mp3');
    expect(player.playing).toBe(true);
    player.end();
    vi.advanceTimersByTime(ADVANCE_DELAY_MS - 1);
    expect(advances).toBe(0);
    vi.advanceTimersByTime(1);
    expect(advances).toBe(1);
  });

  it('waits for the user without a clip', () => {
    narrator.play(null);
    vi.advanceTimersByTime(60_000);
    expect(advances).toBe(0);
  });

  it('takes a pause during the 350 ms as a fresh 350 ms on resume', async () => {
    narrator.play(clip);
    await vi.advanceTimersByTimeAsync(0);
    player.end();
    vi.advanceTimersByTime(200);
    useTourStore.getState().pause();
    narrator.pause();
    vi.advanceTimersByTime(10_000);
    expect(advances).toBe(0);
    useTourStore.getState().resume();
    narrator.resume();
    vi.advanceTimersByTime(ADVANCE_DELAY_MS - 1);
    expect(advances).toBe(0);
    vi.advanceTimersByTime(1);
    expect(advances).toBe(1);
  });

  it('times a refused autoplay by the clip, keeping the remainder over a pause, and plays again on "Turn sound on"', async () => {
    player.refuse = 'NotAllowedError';
    narrator.play(clip);
    await vi.advanceTimersByTimeAsync(0);
    expect(useTourStore.getState().audioBlocked).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    useTourStore.getState().pause();
    narrator.pause();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(advances).toBe(0);
    useTourStore.getState().resume();
    narrator.resume();
    await vi.advanceTimersByTimeAsync(clip.durationMs + ADVANCE_DELAY_MS - 1000 - 1);
    expect(advances).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(advances).toBe(1);

    // While blocked, later clips go straight to the timer, and "Turn sound on" plays the clip of
    // the cue on screen, not the one that was refused.
    const plays = player.plays;
    narrator.play(clipAt('welcome__controls'));
    await vi.advanceTimersByTimeAsync(0);
    expect(player.plays).toBe(plays);
    player.refuse = null;
    narrator.soundOn();
    expect(useTourStore.getState().audioBlocked).toBe(false);
    expect(player.playing).toBe(true);
    expect(player.src).toBe('/media/tour/en/overview/welcome__controls.mp3');
    await vi.advanceTimersByTimeAsync(clip.durationMs * 2);
    expect(advances).toBe(1);
  });

  it('falls back to the timer when a clip fails or cannot be fetched, but not when it is interrupted', async () => {
    player.refuse = 'AbortError';
    narrator.play(clip);
    await vi.advanceTimersByTimeAsync(clip.durationMs * 2);
    expect(advances).toBe(0);
    player.refuse = 'NotReadableError';
    narrator.play(clip);
    await vi.advanceTimersByTimeAsync(clip.durationMs + ADVANCE_DELAY_MS);
    expect(advances).toBe(1);
    expect(useTourStore.getState().audioBlocked).toBe(false);

    player.refuse = null;
    missing.add('en/overview/welcome__controls.mp3');
    const plays = player.plays;
    narrator.play(clipAt('welcome__controls'));
    await vi.advanceTimersByTimeAsync(clip.durationMs + ADVANCE_DELAY_MS);
    expect(advances).toBe(2);
    expect(player.plays).toBe(plays);
  });

  it('goes on as a tour without narration when the web view cannot play it at all', async () => {
    // Refused by play(), or reported by the player as a source it cannot play.
    for (const failure of ['refused', 'error'] as const) {
      useTourStore.getState().start('overview');
      if (failure === 'refused') player.refuse = 'NotSupportedError';
      else
        player.play = () => {
          player.error = { code: 4 };
          player.dispatchEvent(new Event('error'));
          return new Promise<void>(() => {});
        };
      narrator.play(clip);
      await vi.advanceTimersByTimeAsync(0);
      expect(useTourStore.getState().narrationUnavailable, failure).toBe(true);
      await vi.advanceTimersByTimeAsync(clip.durationMs * 3);
      expect(advances, failure).toBe(0);
      // Later cues do not try again: the tour waits for the user on each.
      const plays = player.plays;
      narrator.play(clipAt('welcome__controls'));
      await vi.advanceTimersByTimeAsync(clip.durationMs * 3);
      expect(player.plays, failure).toBe(plays);
      expect(advances, failure).toBe(0);
    }
  });

  it('hands each clip over as a blob address, fetched once, and fetches a missing clip again', async () => {
    const fetcher = vi.fn(async (url: string) =>
      url.endsWith('gone.mp3') ? new Response('', { status: 404 }) : new Response(new Uint8Array([0xff, 0xfb]), { headers: { 'Content-Type': 'audio/mpeg' } }),
    );
    const first = await loadClip(clipAt('once'), fetcher as unknown as typeof fetch);
    expect(first).toMatch(/^blob:/);
    expect(await loadClip(clipAt('once'), fetcher as unknown as typeof fetch)).toBe(first);
    expect(fetcher).toHaveBeenCalledTimes(1);
    expect(fetcher).toHaveBeenCalledWith('/media/tour/en/overview/once.mp3');
    await expect(loadClip(clipAt('gone'), fetcher as unknown as typeof fetch)).rejects.toThrow('404');
    await expect(loadClip(clipAt('gone'), fetcher as unknown as typeof fetch)).rejects.toThrow('404');
    expect(fetcher).toHaveBeenCalledTimes(3);
  });
});

describe('finding the element of a cue', () => {
  const step: TourStep = { id: 'home', component: 'Dashboard', subcomponent: 'HomeStart', cues: [] };
  const laidOut = () => true;

  afterEach(() => document.body.replaceChildren());

  it('skips a missing optional cue after 1,500 ms and uses the step element for a required one', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'Date', 'performance'] });
    document.body.innerHTML = '<div data-component="Dashboard"><div data-subcomponent="HomeStart"></div></div>';
    let result: unknown = 'waiting';
    void lookupCue(step, { id: 'x', subcomponent: 'Missing', optional: true }, laidOut).done.then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(1400);
    expect(result).toBe('waiting');
    await vi.advanceTimersByTimeAsync(200);
    expect(result).toEqual({ skip: true });

    const required = lookupCue(step, { id: 'y', subcomponent: 'Missing' }, laidOut);
    await vi.advanceTimersByTimeAsync(1600);
    expect(await required.done).toEqual({ skip: false, element: document.querySelector('[data-subcomponent="HomeStart"]') });
  });

  it('finds an element that appears later, and points at nothing without a component', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'Date', 'performance'] });
    const lookup = lookupCue(step, { id: 'rule', subcomponent: 'BackupRule' }, laidOut);
    await vi.advanceTimersByTimeAsync(500);
    document.body.innerHTML = '<div data-component="Dashboard"><div data-subcomponent="BackupRule"></div></div>';
    await vi.advanceTimersByTimeAsync(50);
    expect(await lookup.done).toEqual({ skip: false, element: document.querySelector('[data-subcomponent="BackupRule"]') });
    expect(await lookupCue({ id: 'welcome', cues: [] }, { id: 'intro' }).done).toEqual({ skip: false, element: null });
  });
});
