/** Where the page area is scrolled: a new page starts at its top, back and forward return to where it was. */
import { Component, createElement, useCallback, useLayoutEffect, useRef, type ReactElement, type RefObject } from 'react';
import { useLocation, useNavigationType } from 'react-router';

// A page that comes back draws its content after a moment (lazy pages, listings): its place is set
// again as it grows, until the place is reached, the user scrolls, or this time has passed.
const RESTORE_MS = 2000;
const USER_SCROLLS = ['wheel', 'keydown', 'pointerdown'] as const;

interface LeavingProps {
  area: RefObject<HTMLElement | null>;
  page: string;
  left(page: string, top: number): void;
}

/**
 * Takes the place of the page being left from the area as it still shows it, just before the next
 * page is drawn: a scroll event of the last moment is only dispatched on the next frame, too late.
 */
class PageLeaving extends Component<LeavingProps> {
  getSnapshotBeforeUpdate(before: LeavingProps): number | null {
    return before.page !== this.props.page ? (this.props.area.current?.scrollTop ?? null) : null;
  }

  componentDidUpdate(before: LeavingProps, _state: unknown, top: number | null): void {
    if (top !== null) this.props.left(before.page, top);
  }

  render(): null {
    return null;
  }
}

/** Keeps the places of the pages in `area`; what it answers is drawn with the area, in the same frame. */
export function usePagePlace(area: RefObject<HTMLElement | null>): ReactElement {
  const location = useLocation();
  const navigation = useNavigationType();
  const places = useRef(new Map<string, number>());
  const shown = useRef<string | null>(null);
  const left = useCallback((page: string, top: number) => places.current.set(page, top), []);

  useLayoutEffect(() => {
    const element = area.current;
    if (!element) return;
    const before = shown.current;
    shown.current = location.pathname;
    // The window's first page opens at the top already; reading the place now would lay the page out
    // before its first frame.
    if (before === null) return;
    // A page that only rewrites its own address (a filter, a tab of the same page) stays where it is.
    if (navigation === 'REPLACE' && before === location.pathname) return;
    const target = navigation === 'POP' ? (places.current.get(location.key) ?? 0) : 0;
    element.scrollTop = target;
    if (element.scrollTop === target) return;
    // Not tall enough yet: follow the page as it grows.
    const until = Date.now() + RESTORE_MS;
    let frame = 0;
    const stop = () => {
      window.cancelAnimationFrame(frame);
      for (const event of USER_SCROLLS) element.removeEventListener(event, stop);
    };
    const follow = () => {
      element.scrollTop = target;
      if (element.scrollTop === target || Date.now() > until) stop();
      else frame = window.requestAnimationFrame(follow);
    };
    frame = window.requestAnimationFrame(follow);
    for (const event of USER_SCROLLS) element.addEventListener(event, stop, { passive: true });
    return stop;
  }, [area, location.key, location.pathname, navigation]);

  return createElement(PageLeaving, { area, page: location.key, left });
}
