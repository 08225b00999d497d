import { hostFunctions } from '../ipc/host';

/** Only web and mail addresses leave the app. */
export function isExternalLink(url: string): boolean {
  try {
    return ['http:', 'https:', 'mailto:'].includes(new URL(url).protocol);
  } catch {
    return false;
  }
}

/** Opens an http(s) or mailto address in the desktop's handler (a new tab outside it). */
export async function openExternal(url: string): Promise<void> {
  if (!isExternalLink(url)) throw new Error('Only http, https and mailto links can be opened.');
  const open = hostFunctions()?.openUrl;
  if (open) return open(url);
  window.open(url, '_blank', 'noopener,noreferrer');
}
