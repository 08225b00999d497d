import { create } from 'zustand';
import { readPlainObject, writePlainObject } from '../base/browserStorage';
import type { NarrationHooks } from './narration';
import { TOURS, tourById, type Tour } from './tours';

export const TOURS_SEEN_KEY = 'ambrel-data-tours-seen';

interface TourState {
  tourId: string | null;
  stepIndex: number;
  cueIndex: number;
  paused: boolean;
  muted: boolean;
  audioBlocked: boolean;
  /** The web view cannot play the narration: the tour runs as one without it. */
  narrationUnavailable: boolean;
  start(tourId: string, automatic?: boolean): void;
  advance(): void;
  next(): void;
  prev(): void;
  pause(): void;
  resume(): void;
  setMuted(muted: boolean): void;
  setAudioBlocked(blocked: boolean): void;
  setNarrationUnavailable(): void;
  close(): void;
}

const IDLE = { tourId: null, stepIndex: 0, cueIndex: 0, paused: false, muted: false, audioBlocked: false, narrationUnavailable: false };

/** The running tour; in memory only, and everything is reset when it ends. */
export const useTourStore = create<TourState>()((set, get) => {
  const running = () => tourById(get().tourId);
  return {
    ...IDLE,
    start(tourId, automatic = false) {
      const tour = tourById(tourId);
      if (!tour) return;
      if (automatic) writePlainObject(TOURS_SEEN_KEY, { ...readPlainObject(TOURS_SEEN_KEY), [tour.id]: tour.version });
      set({ ...IDLE, tourId: tour.id });
    },
    advance() {
      const tour = running();
      if (!tour) return;
      const { stepIndex, cueIndex } = get();
      const step = tour.steps[stepIndex];
      if (step && cueIndex + 1 < step.cues.length) set({ cueIndex: cueIndex + 1 });
      else get().next();
    },
    next() {
      const tour = running();
      if (!tour) return;
      const stepIndex = get().stepIndex + 1;
      if (stepIndex >= tour.steps.length) get().close();
      else set({ stepIndex, cueIndex: 0, paused: false });
    },
    prev() {
      if (!running()) return;
      const { stepIndex, cueIndex } = get();
      if (cueIndex > 0) set({ cueIndex: 0, paused: false });
      else set({ stepIndex: Math.max(0, stepIndex - 1), cueIndex: 0, paused: false });
    },
    pause() {
      if (running()) set({ paused: true });
    },
    resume() {
      if (running()) set({ paused: false });
    },
    setMuted: (muted) => set({ muted }),
    setAudioBlocked: (audioBlocked) => set({ audioBlocked }),
    setNarrationUnavailable: () => set({ narrationUnavailable: true, audioBlocked: false, paused: false }),
    close: () => set(IDLE),
  };
});

/** The first tour that starts by itself and has not yet started by itself at its version. */
export function tourToAutoStart(tours: Tour[] = TOURS): Tour | undefined {
  const seen = readPlainObject(TOURS_SEEN_KEY);
  return tours.find((tour) => {
    const version = seen[tour.id];
    return tour.autoStart && !(typeof version === 'number' && version >= tour.version);
  });
}

/** The narrator's view of the running tour; `advance` stands in for the tour's own (tests). */
export function narrationHooks(advance: () => void = () => useTourStore.getState().advance()): NarrationHooks {
  const store = useTourStore.getState;
  return {
    advance,
    paused: () => store().paused,
    muted: () => store().muted,
    blocked: () => store().audioBlocked,
    setBlocked: (blocked) => store().setAudioBlocked(blocked),
    unavailable: () => store().narrationUnavailable,
    setUnavailable: () => store().setNarrationUnavailable(),
  };
}
