/**
 * The page's guarded command client: every call names its command once in the command map,
 * carries the profile the page believed active, is refused when that profile is no longer
 * active, and is recorded in the call monitor.
 */
import { activeProfileId } from './activeProfile';
import type { ArgsOf, CommandName, ResultOf } from './commands';
import { DESKTOP_ONLY_MESSAGE, errorText, hostFunctions, invoke, isDesktopApp } from './host';
import { useMonitorStore } from './monitor';

export { isDesktopApp };

export const PROFILE_CHANGED_MESSAGE = 'The active profile changed. Select the items again.';
export const CLIPBOARD_UNAVAILABLE_MESSAGE = 'Clipboard API is not available';

export type ExpectedProfile = { expectedProfileId?: string | null };
export type CallArgs<K extends CommandName> = ArgsOf<K> & ExpectedProfile;

// The host object is injected before any page script runs; taking it is the call's first
// asynchronous step, so the profile check below also sees a switch made meanwhile.
async function hostInvoke(): Promise<typeof invoke> {
  if (!isDesktopApp()) throw new Error(DESKTOP_ONLY_MESSAGE);
  return invoke;
}

export async function invokeCommand<K extends CommandName>(cmd: K, args: CallArgs<K>): Promise<ResultOf<K>> {
  const payload: Record<string, unknown> = { expectedProfileId: activeProfileId(), ...args };
  const monitor = useMonitorStore.getState();
  monitor.incrementRequests();
  try {
    const call = await hostInvoke();
    const expected = payload.expectedProfileId;
    if (typeof expected === 'string' && expected !== '' && expected !== activeProfileId()) {
      throw new Error(PROFILE_CHANGED_MESSAGE);
    }
    const result = await call<ResultOf<K>>(cmd, payload);
    monitor.addLog('success', cmd);
    return result;
  } catch (error) {
    monitor.incrementFailures();
    monitor.addLog('error', cmd, errorText(error));
    throw error;
  }
}

export type CacheScope = 'buckets' | 'objects';
type CacheSubscriber = (scope: CacheScope) => void;
const cacheSubscribers = new Set<CacheSubscriber>();

export function invalidateCache(scope: CacheScope = 'objects'): void {
  for (const subscriber of [...cacheSubscribers]) subscriber(scope);
}

export function subscribeCacheInvalidation(callback: CacheSubscriber): () => void {
  cacheSubscribers.add(callback);
  return () => {
    cacheSubscribers.delete(callback);
  };
}

export async function copyToClipboard(text: string): Promise<void> {
  const host = hostFunctions();
  if (host?.writeClipboardText) return host.writeClipboardText(text);
  if (typeof navigator !== 'undefined' && navigator.clipboard?.writeText) return navigator.clipboard.writeText(text);
  throw new Error(CLIPBOARD_UNAVAILABLE_MESSAGE);
}
