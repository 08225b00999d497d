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

/** Forgets the fetched manifest (tests). */
export function resetManifest(): void {
  manifest = null;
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
}

/** The part of an audio element the narrator uses. */
export type Player = Pick<HTMLAudioElement, 'src' | 'muted' | 'currentTime' | 'play' | 'pause' | 'addEventListener' | 'removeEventListener'> & {
  preload: string;
};

const clipUrl = (clip: Clip) => `${MEDIA_ROOT}${clip.file}`;

export class Narrator {
  private clip: Clip | null = null;
  private ended = false;
  // Either the advance 350 ms after a clip ended, or the fallback that stands in for a clip.
  private countdown = new Countdown();
  private afterEnd = false;
  private attempt = 0;

  constructor(
    private readonly player: Player,
    private readonly preloader: Player | null,
    private readonly hooks: NarrationHooks,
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
    this.clip = clip;
    if (this.preloader && next) {
      this.preloader.preload = 'auto';
      this.preloader.src = clipUrl(next);
    }
    if (!clip) return;
    if (this.hooks.blocked()) {
      this.fallback();
      return;
    }
    this.player.src = clipUrl(clip);
    this.player.muted = this.hooks.muted();
    if (!this.hooks.paused()) this.sound();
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
    else if (!this.hooks.blocked()) this.sound();
  }

  setMuted(muted: boolean): void {
    this.player.muted = muted;
  }

  /** "Turn sound on": the current clip from its start, with sound. */
  soundOn(): void {
    this.hooks.setBlocked(false);
    this.countdown.cancel();
    this.afterEnd = false;
    this.ended = false;
    if (!this.clip) return;
    this.player.currentTime = 0;
    this.sound();
  }

  stop(): void {
    this.attempt += 1;
    this.countdown.cancel();
    this.afterEnd = false;
    this.ended = false;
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
      if (name === 'NotAllowedError') this.hooks.setBlocked(true);
      this.fallback();
    });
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
    if (this.clip && !this.countdown.pending) this.fallback();
  };
}
