/** Where a bucket's folder opens from any page: the storage browser's route, and the region taken when none is known. */

export const DEFAULT_REGION = 'us-east-1';

/** The route of a folder of a bucket; the root has no prefix. */
export function bucketRoute(bucket: string, region: string | null, prefix = ''): string {
  const query = new URLSearchParams({ name: bucket });
  if (region) query.set('region', region);
  if (prefix) query.set('prefix', prefix);
  return `/bucket?${query.toString()}`;
}
