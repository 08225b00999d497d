/** Where the page area is scrolled: a new page starts at its top, back and forward return to where it was. */
import { useLayoutEffect, useRef, type RefObject } from 'react';
import { useLocation, useNavigationType } from 'react-router';

// A page that comes back draws its content after a moment (lazy pages, listings): its place is set
// again as it grows, until the place is reached, the user scrolls, or this time has passed.
const RESTORE_MS = 2000;
const USER_SCROLLS = ['wheel', 'keydown', 'pointerdown'] as const;

export function usePagePlace(area: RefObject<HTMLElement | null>): void {
  const location = useLocation();
  const navigation = useNavigationType();
  const places = useRef(new Map<string, number>());
  const shown = useRef<{ key: string; pathname: string } | null>(null);

  useLayoutEffect(() => {
    const element = area.current;
    if (!element) return;
    const before = shown.current;
    shown.current = { key: location.key, pathname: location.pathname };
    // A page that only rewrites its own address (a filter, a tab of the same page) stays where it is.
    if (navigation === 'REPLACE' && before?.pathname === location.pathname) {
      places.current.set(location.key, element.scrollTop);
      return;
    }
    const target = navigation === 'POP' ? (places.current.get(location.key) ?? 0) : 0;
    element.scrollTop = target;
    const remember = () => places.current.set(location.key, element.scrollTop);
    if (element.scrollTop === target) {
      remember();
      element.addEventListener('scroll', remember, { passive: true });
      return () => element.removeEventListener('scroll', remember);
    }
    // Not tall enough yet: follow the page as it grows.
    const until = Date.now() + RESTORE_MS;
    let frame = 0;
    const settle = () => {
      if (!frame) return;
      window.cancelAnimationFrame(frame);
      frame = 0;
      for (const event of USER_SCROLLS) element.removeEventListener(event, settle);
      remember();
      element.addEventListener('scroll', remember, { passive: true });
    };
    const follow = () => {
      element.scrollTop = target;
      if (element.scrollTop === target || Date.now() > until) settle();
      else frame = window.requestAnimationFrame(follow);
    };
    frame = window.requestAnimationFrame(follow);
    for (const event of USER_SCROLLS) element.addEventListener(event, settle, { passive: true });
    return () => {
      settle();
      element.removeEventListener('scroll', remember);
    };
  }, [area, location.key, location.pathname, navigation]);
}
