import { invalidateBucketCache } from '../common/useBuckets';
import { bucketApi, profileApi } from '../ipc/api';
import { invalidateCache } from '../ipc/client';
import { useAppStore } from '../common/stores/app';
import { useProfileStore } from '../common/stores/profiles';

/** Makes another profile active; a refusal of the back end leaves everything as it was. */
export async function switchProfile(id: string, goHome: () => void): Promise<boolean> {
  try {
    await profileApi.setActiveProfile(id);
  } catch (error) {
    console.error('Failed to set active profile:', error);
    return false;
  }
  useProfileStore.getState().setActiveProfileId(id);
  invalidateBucketCache();
  useAppStore.getState().clearDiscoveredRegions();
  invalidateCache('objects');
  useAppStore.getState().resetApp();
  goHome();
  bucketApi.refreshS3Client().catch(() => undefined);
  return true;
}
