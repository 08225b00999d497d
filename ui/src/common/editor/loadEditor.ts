/** Loads the code editor chunk once per run; the storage browser preloads it in idle time. */
type MonacoModule = typeof import('./monaco');

let loading: Promise<MonacoModule> | null = null;
let preloadScheduled = false;

export function loadCodeEditor(): Promise<MonacoModule> {
  loading ??= import('./monaco').catch((error: unknown) => {
    loading = null; // a later open tries again
    throw error;
  });
  return loading;
}

/** Called when the storage browser is first shown: loads the editor when the page is idle. */
export function preloadCodeEditor(): void {
  if (preloadScheduled) return;
  preloadScheduled = true;
  const load = () => {
    loadCodeEditor().catch((error: unknown) => console.warn('Code editor preload failed; it loads when first needed.', error));
  };
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(load, { timeout: 1000 });
  else window.setTimeout(load, 1500);
}
