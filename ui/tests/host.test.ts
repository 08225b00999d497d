import { afterEach, describe, expect, it, vi } from 'vitest';
import { DESKTOP_ONLY_MESSAGE, errorText, invoke, isDesktopApp, listen, type HostBridge } from '../src/ipc/host';

// A stand-in for the object the GTK host injects, recording what the page sends.
function fakeHost(answer: (cmd: string, args: unknown) => Promise<unknown>) {
  const calls: Array<{ cmd: string; args: unknown }> = [];
  const listeners = new Map<string, Array<(payload: unknown) => void>>();
  const bridge: HostBridge = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      return answer(cmd, args);
    },
    listen(event, cb) {
      listeners.set(event, [...(listeners.get(event) ?? []), cb]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((l) => l !== cb));
    },
  };
  const emit = (event: string, payload: unknown) => (listeners.get(event) ?? []).forEach((l) => l(payload));
  vi.stubGlobal('window', { __AMBERVAULT__: bridge });
  return { calls, emit };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('host bridge', () => {
  it('fails every call outside the desktop program without throwing synchronously', async () => {
    vi.stubGlobal('window', {});
    expect(isDesktopApp()).toBe(false);
    await expect(invoke('get_system_language')).rejects.toThrow(DESKTOP_ONLY_MESSAGE);
    const stop = listen('test-ping', () => {});
    expect(() => stop()).not.toThrow();
  });

  it('sends the command name with its arguments, an empty object when none are given', async () => {
    const host = fakeHost(async (cmd) => (cmd === 'get_system_language' ? 'vi' : null));
    expect(isDesktopApp()).toBe(true);
    await expect(invoke('get_system_language')).resolves.toBe('vi');
    await invoke('list_objects', { bucketName: 'b', delimiter: null });
    expect(host.calls).toEqual([
      { cmd: 'get_system_language', args: {} },
      { cmd: 'list_objects', args: { bucketName: 'b', delimiter: null } },
    ]);
  });

  it("passes the back end's error value through unchanged", async () => {
    fakeHost(() => Promise.reject('IO error: disk full'));
    const error = await invoke('queue_upload').catch((e: unknown) => e);
    expect(error).toBe('IO error: disk full');
    expect(errorText(error)).toBe('IO error: disk full');
    expect(errorText(new Error('boom'))).toBe('boom');
    expect(errorText({ code: 7 })).toBe('{"code":7}');
  });

  it('delivers event payloads until the listener stops', () => {
    const host = fakeHost(async () => null);
    const seen: unknown[] = [];
    const stop = listen('test-ping', (payload) => seen.push(payload));
    host.emit('test-ping', { n: 1 });
    host.emit('other-event', { n: 2 });
    stop();
    host.emit('test-ping', { n: 3 });
    expect(seen).toEqual([{ n: 1 }]);
  });
});
