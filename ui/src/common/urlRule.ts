import { msg } from '../i18n/translate';
/** The one check of a web address typed by the user; null when it is fine, else what is wrong. */
export function validateHttpUrl(text: string): string | null {
  // eslint-disable-next-line no-control-regex -- control characters are what this refuses
  if (text.length > 16_384 || /[\u0000-\u0020\u007f]/.test(text))
    return msg('URL contains whitespace/control characters or is too long.');
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return msg('Enter a valid absolute HTTP or HTTPS URL.');
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username || url.password)
    return msg('Use an HTTP or HTTPS URL without embedded credentials.');
  if (url.hash || text.includes('#')) return msg('Remove the URL fragment.');
  return null;
}
