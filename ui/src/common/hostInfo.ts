import { useEffect, useState } from 'react';
import { hostFunctions, isDesktopApp } from '../ipc/host';

export type HostValue = { state: 'loading' } | { state: 'web' } | { state: 'failed' } | { state: 'ready'; value: string };

const reads = new Map<string, Promise<string>>();

function read(name: 'appVersion' | 'appDataDir'): Promise<string> {
  let request = reads.get(name);
  if (!request) {
    const fn = hostFunctions()?.[name];
    request = fn ? fn() : Promise.reject(new Error(`${name} is not available`));
    reads.set(name, request);
  }
  return request;
}

/** The host's application version or data folder, read once per page life. */
export function useHostValue(name: 'appVersion' | 'appDataDir'): HostValue {
  const [value, setValue] = useState<HostValue>(() => (isDesktopApp() ? { state: 'loading' } : { state: 'web' }));
  useEffect(() => {
    if (!isDesktopApp()) return;
    let live = true;
    read(name).then(
      (answer) => live && setValue({ state: 'ready', value: answer }),
      () => live && setValue({ state: 'failed' }),
    );
    return () => {
      live = false;
    };
  }, [name]);
  return value;
}

/** The text for a host value: "..." while it loads, else the given texts for web and failure. */
export function hostValueText(value: HostValue, web: string, failed: string): string {
  switch (value.state) {
    case 'loading':
      return '...';
    case 'web':
      return web;
    case 'failed':
      return failed;
    default:
      return value.value;
  }
}
