import { vi } from 'vitest';
import { FakeHost, memoryBackEnd, type Handlers } from './fakeHost';

/** Puts a fake host in the page's window and gives it back. */
export function installHost(handlers: Handlers = memoryBackEnd().handlers): FakeHost {
  const host = new FakeHost(handlers);
  vi.stubGlobal('__AMBERVAULT__', host.bridge());
  window.__AMBERVAULT__ = host.bridge();
  return host;
}

export function removeHost(): void {
  delete window.__AMBERVAULT__;
  vi.unstubAllGlobals();
}
