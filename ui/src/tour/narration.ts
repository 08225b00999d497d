/** The recorded voice of the tour: the manifest, one reused player and the timed fallback. */

export interface Clip {
  file: string;
  durationMs: number;
  hash: string;
}

export interface Manifest {
  version: number;
  clips: Record<string, Record<string, Clip>>;
}

export const MEDIA_ROOT = '/media/tour/';
export const MANIFEST_URL = `${MEDIA_ROOT}manifest.json`;
/** The pause between the end of one clip and the next cue. */
export const ADVANCE_DELAY_MS = 350;

function isManifest(value: unknown): value is Manifest {
  if (!value || typeof value !== 'object') return false;
  const clips = (value as Manifest).clips;
  return !!clips && typeof clips === 'object';
}

let manifest: Promise<Manifest | null> | null = null;

/** The manifest, fetched once per page life; null when it is missing or unreadable. */
export function loadManifest(fetcher: typeof fetch = fetch): Promise<Manifest | null> {
  manifest ??= fetcher(MANIFEST_URL)
    .then((response) => (response.ok ? response.json() : null))
    .then((value: unknown) => (isManifest(value) ? value : null))
    .catch(() => null);
  return manifest;
}

/** A timer that can be paused and resumed with the time it had left. */
class Countdown {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private remaining = 0;
  private startedAt = 0;
  private action: (() => void) | null = null;

  start(ms: number, action: () => void): void {
    this.cancel();
    this.action = action;
    this.remaining = ms;
    this.run();
  }

  private run(): void {
    this.startedAt = Date.now();
    this.timer = setTimeout(() => {
      this.timer = null;
      const action = this.action;
      this.action = null;
      action?.();
    }, this.remaining);
  }

  pause(): void {
    if (!this.timer) return;
    clearTimeout(this.timer);
    this.timer = null;
    this.remaining = Math.max(0, this.remaining - (Date.now() - this.startedAt));
  }

  resume(): void {
    if (!this.timer && this.action) this.run();
  }

  cancel(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.action = null;
  }

  get pending(): boolean {
    return this.action !== null;
  }
}

/** What the narrator reads and changes of the running tour. */
export interface NarrationHooks {
  advance(): void;
  paused(): boolean;
  muted(): boolean;
  blocked(): boolean;
  setBlocked(blocked: boolean): void;
  /** The web view cannot play the narration at all: the tour goes on as one without it. */
  unavailable(): boolean;
  setUnavailable(): void;
}

/** The part of an audio element the narrator uses. */
export type Player = Pick<
  HTMLAudioElement,
  'src' | 'muted' | 'currentTime' | 'error' | 'play' | 'pause' | 'addEventListener' | 'removeEventListener'
> & {
  preload: string;
};

const clipUrl = (clip: Clip) => `${MEDIA_ROOT}${clip.file}`;

/** Gives the address a player takes a clip from. */
export type ClipLoader = (clip: Clip) => Promise<string>;

const clipAddresses = new Map<string, Promise<string>>();

/**
 * The desktop web view's media engine plays nothing from a custom scheme, the page's own included
 * (play() is refused as not supported), so each clip is fetched like any other asset and handed to
 * the player as a blob address. Fetched once per page life; a failed fetch is tried again next time.
 */
export function loadClip(clip: Clip, fetcher: typeof fetch = fetch): Promise<string> {
  const url = clipUrl(clip);
  let address = clipAddresses.get(url);
  if (!address) {
    address = fetcher(url)
      .then((response) => {
        if (!response.ok) throw new Error(`${url}: ${response.status}`);
        return response.blob();
      })
      .then((blob) => URL.createObjectURL(blob));
    address.catch(() => clipAddresses.delete(url));
    clipAddresses.set(url, address);
  }
  return address;
}

// HTMLMediaError's code for a source the media engine cannot play.
const MEDIA_ERR_SRC_NOT_SUPPORTED = 4;

export class Narrator {
  private clip: Clip | null = null;
  // Whether the player holds the current clip yet.
  private loaded = false;
  private ended = false;
  // Either the advance 350 ms after a clip ended, or the fallback that stands in for a clip.
  private countdown = new Countdown();
  private afterEnd = false;
  // Counts cues and play attempts, so that a late answer to an earlier one changes nothing.
  private cue = 0;
  private attempt = 0;

  constructor(
    private readonly player: Player,
    private readonly preloader: Player | null,
    private readonly hooks: NarrationHooks,
    private readonly load: ClipLoader = loadClip,
  ) {
    player.addEventListener('ended', this.onEnded);
    player.addEventListener('error', this.onError);
  }

  dispose(): void {
    this.stop();
    this.player.removeEventListener('ended', this.onEnded);
    this.player.removeEventListener('error', this.onError);
  }

  /** Starts the clip of a new cue (none: the tour waits for the user) and preloads the next one. */
  play(clip: Clip | null, next: Clip | null = null): void {
    this.stop();
    if (this.hooks.unavailable()) return;
    this.clip = clip;
    const cue = this.cue;
    if (this.preloader && next) {
      const preloader = this.preloader;
      this.load(next).then(
        (address) => {
          if (cue !== this.cue) return;
          preloader.preload = 'auto';
          preloader.src = address;
        },
        () => {},
      );
    }
    if (!clip) return;
    // While sound is blocked the timer starts at once; the player still takes this cue's clip, which
    // is the one "Turn sound on" plays.
    if (this.hooks.blocked()) this.fallback();
    this.load(clip).then(
      (address) => {
        if (cue !== this.cue) return;
        this.player.src = address;
        this.player.muted = this.hooks.muted();
        this.loaded = true;
        if (!this.hooks.blocked() && !this.hooks.paused()) this.sound();
      },
      () => {
        if (cue === this.cue && !this.countdown.pending) this.fallback();
      },
    );
  }

  pause(): void {
    if (this.afterEnd) {
      // Resuming waits the full 350 ms again.
      this.countdown.cancel();
      this.afterEnd = false;
    } else this.countdown.pause();
    this.player.pause();
  }

  resume(): void {
    if (!this.clip) return;
    if (this.countdown.pending) this.countdown.resume();
    else if (this.ended) this.advanceSoon();
    else if (this.loaded && !this.hooks.blocked()) this.sound();
  }

  setMuted(muted: boolean): void {
    this.player.muted = muted;
  }

  /** "Turn sound on": the current clip from its start, with sound (once it has loaded, if it has not). */
  soundOn(): void {
    this.hooks.setBlocked(false);
    this.countdown.cancel();
    this.afterEnd = false;
    this.ended = false;
    if (!this.clip || !this.loaded) return;
    this.player.currentTime = 0;
    this.sound();
  }

  stop(): void {
    this.cue += 1;
    this.attempt += 1;
    this.countdown.cancel();
    this.afterEnd = false;
    this.ended = false;
    this.loaded = false;
    this.clip = null;
    this.player.pause();
  }

  private sound(): void {
    const clip = this.clip;
    const attempt = ++this.attempt;
    this.player.play().catch((error: unknown) => {
      if (attempt !== this.attempt || !clip) return;
      const name = error instanceof Error || (error && typeof error === 'object' && 'name' in error) ? (error as Error).name : '';
      // Interrupted by the next clip or a pause: nothing to do.
      if (name === 'AbortError') return;
      if (name === 'NotSupportedError') return this.unplayable();
      if (name === 'NotAllowedError') this.hooks.setBlocked(true);
      this.fallback();
    });
  }

  /** The media engine refuses the clips themselves: no sound will come, so none is waited for. */
  private unplayable(): void {
    this.hooks.setUnavailable();
    this.stop();
  }

  private fallback(): void {
    if (!this.clip) return;
    this.afterEnd = false;
    this.countdown.start(this.clip.durationMs + ADVANCE_DELAY_MS, () => this.hooks.advance());
    if (this.hooks.paused()) this.countdown.pause();
  }

  private advanceSoon(): void {
    this.afterEnd = true;
    this.countdown.start(ADVANCE_DELAY_MS, () => {
      this.afterEnd = false;
      this.hooks.advance();
    });
  }

  private readonly onEnded = () => {
    if (!this.clip) return;
    this.ended = true;
    if (!this.hooks.paused()) this.advanceSoon();
  };

  private readonly onError = () => {
    if (!this.clip || !this.loaded) return;
    if (this.player.error?.code === MEDIA_ERR_SRC_NOT_SUPPORTED) this.unplayable();
    else if (!this.countdown.pending) this.fallback();
  };
}
