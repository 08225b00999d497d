/** The quick-upload dialog's rules, apart from drawing: labels, the new-folder rule, the choice of a destination. */
import type { PinnedDestination, Profile } from '../ipc/records';

/** The profile name, the bucket and each non-empty part of the prefix, joined by " › ". */
export function destinationLabel(profileName: string, bucket: string, prefix: string): string {
  return [profileName, bucket, ...prefix.split('/').filter((part) => part !== '')].join(' › ');
}

/**
 * The folder after adding a typed new folder below `prefix`, or null when the text is ignored:
 * trimmed, outer "/" removed; empty, ".", ".." or empty parts are refused.
 */
export function addFolder(prefix: string, text: string): string | null {
  const trimmed = text.trim().replace(/^\/+|\/+$/g, '');
  if (trimmed === '') return null;
  const parts = trimmed.split('/');
  if (parts.some((part) => part === '' || part === '.' || part === '..')) return null;
  return `${prefix}${parts.join('/')}/`;
}

/** The path bar's levels: the bucket's root, then one per folder part, each with the prefix it goes back to. */
export function folderLevels(prefix: string): Array<{ name: string; prefix: string }> {
  const parts = prefix.split('/').filter((part) => part !== '');
  return parts.map((name, index) => ({ name, prefix: `${parts.slice(0, index + 1).join('/')}/` }));
}

/** The last part of a path, for the item list. */
export function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const slash = trimmed.lastIndexOf('/');
  return slash >= 0 ? trimmed.slice(slash + 1) || trimmed : trimmed;
}

/** Pins whose profile still exists. */
export function usablePins(pins: PinnedDestination[], profiles: Profile[]): PinnedDestination[] {
  return pins.filter((pin) => profiles.some((profile) => profile.id === pin.profile_id));
}

export type Choice = { kind: 'pin'; id: string } | { kind: 'custom' };

/** The choice when a request comes to the front: the first usable pin, else another destination. */
export function initialChoice(pins: PinnedDestination[], profiles: Profile[]): Choice {
  const first = usablePins(pins, profiles)[0];
  return first ? { kind: 'pin', id: first.id } : { kind: 'custom' };
}

/** The chosen profile kept while it exists, else the active one, else the first. */
export function initialProfile(current: string | null, active: string | null, profiles: Profile[]): string | null {
  if (current && profiles.some((p) => p.id === current)) return current;
  if (active && profiles.some((p) => p.id === active)) return active;
  return profiles[0]?.id ?? null;
}

export interface Destination {
  profileId: string;
  bucket: string;
  prefix: string;
  pin: boolean;
}

/** Where "Upload" sends the files, or null while the profile or bucket is missing. */
export function destinationOf(
  choice: Choice,
  pins: PinnedDestination[],
  custom: { profileId: string | null; bucket: string | null; prefix: string; pin: boolean },
): Destination | null {
  if (choice.kind === 'pin') {
    const pin = pins.find((p) => p.id === choice.id);
    return pin ? { profileId: pin.profile_id, bucket: pin.bucket, prefix: pin.prefix, pin: false } : null;
  }
  if (!custom.profileId || !custom.bucket) return null;
  return { profileId: custom.profileId, bucket: custom.bucket, prefix: custom.prefix, pin: custom.pin };
}

/** How many items are listed before "and {count} more". */
export const ITEMS_SHOWN = 50;

