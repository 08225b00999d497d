/** The "s3://bucket[@region][/path]" locations typed in the top bar's search box. */

export interface S3Location {
  bucket: string;
  region: string | null;
  /** The folder to open, with its trailing "/"; null for the top of the bucket. */
  folder: string | null;
}

const LOCATION = /^s3:\/\/([A-Za-z0-9][A-Za-z0-9.-]{1,61}[A-Za-z0-9])(?:@([A-Za-z0-9-]+))?(?:\/(.*))?$/;
const FILE_NAME = /\.[A-Za-z0-9]{2,10}$/;

export function parseS3Location(text: string): S3Location | null {
  const match = LOCATION.exec(text);
  if (!match) return null;
  const [, bucket = '', region, path = ''] = match;
  let folder: string | null;
  if (path === '') folder = null;
  else if (!path.endsWith('/') && FILE_NAME.test(path.slice(path.lastIndexOf('/') + 1))) {
    const slash = path.lastIndexOf('/');
    folder = slash < 0 ? null : path.slice(0, slash + 1);
  } else folder = path.endsWith('/') ? path : `${path}/`;
  return { bucket, region: region ?? null, folder };
}

/** The route of a location, and the location as kept in the recent paths. */
export function locationRoute(location: S3Location, region: string): { route: string; normalized: string } {
  const query = new URLSearchParams({ name: location.bucket, region });
  if (location.folder) query.set('prefix', location.folder);
  const at = location.region ? `@${location.region}` : '';
  return {
    route: `/bucket?${query.toString()}`,
    normalized: `s3://${location.bucket}${at}/${location.folder ?? ''}`,
  };
}
