/**
 * The desktop host's page interface: command calls and events. The page reaches the host only
 * through this module.
 *
 * Contract with the GTK host (in full, with the wire format, in
 * src/platform/window/bridge_contract.md):
 * - The page's origin is "ambervault://localhost".
 * - Before any page script runs, the host injects `window.__AMBERVAULT__`:
 *   `invoke(cmd, args)` resolves with the command's JSON result or rejects with the back end's
 *   error value as it stands (as a rule the error's text); `listen(event, cb)` calls `cb` with
 *   each payload of that event and returns a function that stops the delivery. The same object
 *   carries the host's own functions (dialogs, clipboard, links, drag and drop, version).
 * - Without that object the page runs outside the desktop program (a plain browser, the tests).
 */

export type CommandArgs = Record<string, unknown>;

export type DialogKind = 'info' | 'warning' | 'error';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

/** Files dragged from outside onto the window; the position is in physical pixels. */
export interface DragDropEvent {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths: string[];
  position: { x: number; y: number };
}

/** The host's own functions; each rejects with a text when it fails. */
export interface HostFunctions {
  appVersion(): Promise<string>;
  appDataDir(): Promise<string>;
  confirm(
    message: string,
    options?: { title?: string; kind?: DialogKind; okLabel?: string; cancelLabel?: string },
  ): Promise<boolean>;
  readClipboardText(): Promise<string | null>;
  writeClipboardText(text: string): Promise<void>;
  openUrl(url: string): Promise<void>;
  /** A cancelled dialog answers null; `multiple` answers a list. */
  open(options?: {
    title?: string;
    directory?: boolean;
    multiple?: boolean;
    defaultPath?: string;
    filters?: DialogFilter[];
  }): Promise<string | string[] | null>;
  save(options?: { title?: string; defaultPath?: string; filters?: DialogFilter[] }): Promise<string | null>;
  onDragDrop(cb: (event: DragDropEvent) => void): () => void;
}

export interface HostBridge extends Partial<HostFunctions> {
  invoke(cmd: string, args?: CommandArgs): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __AMBERVAULT__?: HostBridge;
  }
}

export const DESKTOP_ONLY_MESSAGE = 'This feature requires the desktop application.';

function hostBridge(): HostBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__AMBERVAULT__;
}

/** True inside the desktop program, false in a plain browser. */
export function isDesktopApp(): boolean {
  return hostBridge() !== undefined;
}

/** The host's own functions, or undefined outside the desktop program. */
export function hostFunctions(): Partial<HostFunctions> | undefined {
  return hostBridge();
}

/** Calls a back-end command by name; outside the desktop program the call fails at once. */
export function invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  const host = hostBridge();
  if (!host) return Promise.reject(new Error(DESKTOP_ONLY_MESSAGE));
  return host.invoke(cmd, args) as Promise<T>;
}

/** Listens to a back-end event; outside the desktop program no event ever arrives. */
export function listen<T = unknown>(event: string, cb: (payload: T) => void): () => void {
  const host = hostBridge();
  if (!host) return () => {};
  return host.listen(event, (payload) => cb(payload as T));
}

/** The text to show for a failed call: the back end's text, or the error's message. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}
