import { useEffect } from 'react';
import { tourToAutoStart, useTourStore } from './store';

export const AUTO_START_DELAY_MS = 2000;
export const AUTO_START_RETRY_MS = 1500;
export const AUTO_START_ATTEMPTS = 40;
export const MIN_TOUR_WIDTH = 900;

/** A page driven by a test robot or another automation tool never gets the tour by itself. */
export function underAutomation(): boolean {
  return typeof navigator !== 'undefined' && navigator.webdriver === true;
}

/** Whether the window can take the tour now: shell on screen, wide enough, nothing modal open. */
export function windowFreeForTour(): boolean {
  if (!document.querySelector('[data-component="AppShell"]')) return false;
  if (window.innerWidth < MIN_TOUR_WIDTH) return false;
  return !document.querySelector('[role="dialog"], [role="alertdialog"], .MuiDrawer-modal');
}

/**
 * Tries to start the first tour due to start by itself: after 2 s, then every 1.5 s, 40 tries in
 * all. Returns the cancel function.
 */
export function scheduleAutoStart(isFree: () => boolean = windowFreeForTour): () => void {
  const tour = tourToAutoStart();
  if (!tour) return () => {};
  let attempts = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const attempt = () => {
    timer = null;
    attempts += 1;
    const store = useTourStore.getState();
    if (store.tourId !== null) return;
    if (isFree()) {
      store.start(tour.id, true);
      return;
    }
    if (attempts < AUTO_START_ATTEMPTS) timer = setTimeout(attempt, AUTO_START_RETRY_MS);
  };
  timer = setTimeout(attempt, AUTO_START_DELAY_MS);
  return () => {
    if (timer) clearTimeout(timer);
  };
}

/** Starts the tour by itself once the shell is ready, unless the page is under automation. */
export function useTourAutoStart(shellReady: boolean): void {
  useEffect(() => {
    if (!shellReady || underAutomation()) return;
    return scheduleAutoStart();
  }, [shellReady]);
}
