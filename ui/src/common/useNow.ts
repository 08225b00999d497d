/** The time in unix seconds, drawn again every half minute so that relative times move on their own. */
import { useEffect, useState } from 'react';
import { nowSeconds } from './backup/labels';

export const NOW_TICK_MS = 30_000;

export function useNowSeconds(): number {
  const [now, setNow] = useState(nowSeconds);
  useEffect(() => {
    const tick = window.setInterval(() => setNow(nowSeconds()), NOW_TICK_MS);
    return () => window.clearInterval(tick);
  }, []);
  return now;
}
