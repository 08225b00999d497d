import type { TourCue, TourStep } from './tours';

export const LOOKUP_LIMIT_MS = 1500;

/** The element with the component mark, or the subcomponent mark inside it; marks are the tours' own names. */
export function findMarked(component: string, subcomponent?: string): Element | null {
  const root = document.querySelector(`[data-component="${component}"]`);
  if (!root || !subcomponent) return root;
  return root.querySelector(`[data-subcomponent="${subcomponent}"]`);
}

export const laidOut = (element: Element) => {
  const rect = element.getBoundingClientRect();
  return rect.width > 0 || rect.height > 0;
};

/** Looks for the element on every display frame until it is there and laid out, or the time is up. */
export function waitForElement(find: () => Element | null, limitMs = LOOKUP_LIMIT_MS, isLaidOut = laidOut): { done: Promise<Element | null>; cancel(): void } {
  let frame = 0;
  let finish: (element: Element | null) => void = () => {};
  const done = new Promise<Element | null>((resolve) => (finish = resolve));
  const started = Date.now();
  const look = () => {
    const element = find();
    if (element && isLaidOut(element)) finish(element);
    else if (Date.now() - started >= limitMs) finish(null);
    else frame = requestAnimationFrame(look);
  };
  look();
  return {
    done,
    cancel: () => {
      cancelAnimationFrame(frame);
      finish(null);
    },
  };
}

export type CueTarget = { skip: true } | { skip: false; element: Element | null };

/**
 * The element a cue points at: its own (or its step's component with its subcomponent); a missing
 * optional one is skipped, a missing required one falls back to the step's element.
 */
export function lookupCue(step: TourStep, cue: TourCue, isLaidOut = laidOut): { done: Promise<CueTarget>; cancel(): void } {
  const component = cue.component ?? step.component;
  if (!component) return { done: Promise.resolve({ skip: false, element: null }), cancel: () => {} };
  const wait = waitForElement(() => findMarked(component, cue.subcomponent), LOOKUP_LIMIT_MS, isLaidOut);
  const done = wait.done.then((element): CueTarget => {
    if (element) return { skip: false, element };
    if (cue.optional) return { skip: true };
    const fallback = step.component ? (findMarked(step.component, step.subcomponent) ?? findMarked(step.component)) : null;
    return { skip: false, element: fallback };
  });
  return { done, cancel: wait.cancel };
}
