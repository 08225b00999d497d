/** The commands of the object dialogs: version history and public links. */
import { activeProfileId } from '../ipc/activeProfile';
import { invokeCommand } from '../ipc/client';
import type { VersionCursor } from '../ipc/records';

export const HISTORY_PROFILE_CHANGED_MESSAGE = 'Profile changed. Open history again.';

/** History calls belong to the profile the dialog was opened for. */
function historyCall<T>(expectedProfileId: string, call: () => Promise<T>): Promise<T> {
  return expectedProfileId === activeProfileId()
    ? call()
    : Promise.reject(new Error(HISTORY_PROFILE_CHANGED_MESSAGE));
}

export const versionsApi = {
  list: (bucket: string, region: string, key: string, cursor: VersionCursor | null, expectedProfileId: string) =>
    historyCall(expectedProfileId, () =>
      invokeCommand('list_object_versions', { bucket, region, key, cursor, expectedProfileId }),
    ),
  restore: (
    bucket: string,
    region: string,
    key: string,
    versionId: string,
    expectedCurrentVersion: string,
    confirmed: boolean,
    expectedProfileId: string,
  ) =>
    historyCall(expectedProfileId, () =>
      invokeCommand('restore_object_version', {
        bucket,
        region,
        key,
        versionId,
        expectedCurrentVersion,
        confirmed,
        expectedProfileId,
      }),
    ),
};

export const publicUrlApi = {
  publicUrls: (
    bucket: string,
    region: string | null,
    keys: string[],
    expectedProfileId: string,
    overrides: Record<string, string> | null = null,
  ) => invokeCommand('get_public_urls', { bucket, region, keys, overrides, expectedProfileId }),
  checkPublicUrl: (bucket: string, region: string | null, key: string, expectedProfileId: string, urlOverride: string | null = null) =>
    invokeCommand('check_public_url', { bucket, region, key, expectedProfileId, urlOverride }),
};
