import { afterEach, describe, expect, it, vi } from 'vitest';
import { firstFacesLoaded } from '../src/common/fonts';

type Load = (face: string) => Promise<unknown>;

function withFonts(load: Load | null) {
  Object.defineProperty(document, 'fonts', { configurable: true, value: load ? { load: vi.fn(load) } : undefined });
}

const settled = async (promise: Promise<void>) => {
  let done = false;
  void promise.then(() => (done = true));
  await vi.advanceTimersByTimeAsync(0);
  return done;
};

describe('the first frame waits for its faces', () => {
  afterEach(() => {
    vi.useRealTimers();
    Reflect.deleteProperty(document, 'fonts');
  });

  it.each<[string, Load | null, boolean]>([
    ['every face loaded', () => Promise.resolve([]), true],
    ['a face that failed', (face) => (face.includes('Manrope') ? Promise.reject(new Error('bad font')) : Promise.resolve([])), true],
    ['no font loading in this page', null, true],
    ['a face that never comes', (face) => (face.includes('600') ? new Promise(() => {}) : Promise.resolve([])), false],
  ])('%s', async (_name, load, atOnce) => {
    vi.useFakeTimers();
    withFonts(load);
    const waiting = firstFacesLoaded();
    expect(await settled(waiting)).toBe(atOnce);
    // Never held longer than its wait, and never rejected.
    await vi.advanceTimersByTimeAsync(500);
    await expect(waiting).resolves.toBeUndefined();
  });

  it('asks for the faces the shell sets its text in', async () => {
    withFonts(() => Promise.resolve([]));
    await firstFacesLoaded();
    const asked = (document.fonts.load as ReturnType<typeof vi.fn>).mock.calls.map(([face]) => face);
    expect(asked).toEqual(['400 1em Inter', '500 1em Inter', '600 1em Inter', '700 1em Manrope']);
  });
});
