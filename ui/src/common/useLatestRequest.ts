/** Numbers a view's requests so that only the newest one's answer counts. */
import { useState } from 'react';

export interface LatestRequest {
  /** Starts a request; every earlier one goes stale. */
  next(): number;
  /** The newest request's number, for work that answers along with it instead of replacing it. */
  current(): number;
  isLatest(id: number): boolean;
  /** Makes every running request stale, e.g. on close or when its inputs change. */
  stale(): void;
}

function latestRequestCounter(): LatestRequest {
  let counter = 0;
  return {
    next: () => ++counter,
    current: () => counter,
    isLatest: (id) => id === counter,
    stale: () => void ++counter,
  };
}

/** One counter for the component's whole life; the same object on every render, so it is safe in effect lists. */
export function useLatestRequest(): LatestRequest {
  const [requests] = useState(latestRequestCounter);
  return requests;
}
