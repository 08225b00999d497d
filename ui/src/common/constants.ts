import type { Profile } from '../ipc/records';

export const APP_DISPLAY_NAME = 'Ambervault';
export const APP_WEBSITE_URL = 'https://ambrel.cloud';
/** The maker's S3 service; the back end offers the same one as its default endpoint. */
export const AMBREL_S3_ENDPOINT = 'https://s3.ambrel.cloud';
export const AMBREL_S3_PROFILE_NAME = 'Ambrel S3';
export const AMBREL_S3_REGION = 'default';

/**
 * New backup plans cannot pick a server image source in this build (plans that have one keep their
 * forms), and the user guide leaves out its section on them.
 */
export const serverImagesShown = false;

/** The frame's status bar; the transfer panel sits just above it. */
export const STATUS_BAR_HEIGHT = 28;
/** The width the floating transfer panel takes at the right of the window; the page area keeps clear of it. */
export const TRANSFER_PANEL_SPACE_VAR = '--transfer-panel-space';

export const PAGES_WITHOUT_PROFILE = [
  '/',
  '/sync',
  '/settings',
  '/guide',
  '/downloads',
  '/uploads',
  '/shared',
  '/storage',
  '/storage/browse',
];
export const AMBREL_PAGES = ['/shared', '/storage', '/storage/browse'];

/** Endpoints compare trimmed, without trailing "/", in lower case. */
export function normalizeEndpoint(url: string): string {
  return url.trim().replace(/\/+$/, '').toLowerCase();
}

export function isAmbrelEndpoint(url: string | undefined | null): boolean {
  return normalizeEndpoint(url ?? '') === normalizeEndpoint(AMBREL_S3_ENDPOINT);
}

export function isAmbrelProfile(profile: Profile | undefined | null): boolean {
  return profile?.credential_type.type === 'CustomEndpoint' && isAmbrelEndpoint(profile.credential_type.endpoint_url);
}

/** The region as shown: the maker's service names its one region "ambrel-hn-s3". */
export function regionLabel(region: string | null | undefined, profile: Profile | undefined | null): string {
  const value = region ?? '';
  if (isAmbrelProfile(profile) && ['', 'default', 'us-east-1', 'ambrel-hn-s3'].includes(value)) return 'ambrel-hn-s3';
  return value;
}
