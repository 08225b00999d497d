/** The storage profile form and how it maps to the profile record the back end stores. */
import type { ProfileInput } from '../ipc/commands';
import type { CredentialType, Profile } from '../ipc/records';
import { AMBREL_S3_ENDPOINT, AMBREL_S3_PROFILE_NAME, AMBREL_S3_REGION, isAmbrelProfile } from '../common/constants';
import { msg } from '../i18n/translate';
import { validateHttpUrl } from '../common/urlRule';

export type FormCredential = 'AmbrelStorage' | 'CustomEndpoint' | 'Environment' | 'SharedConfig' | 'Manual';

export interface BucketOverride {
  bucket: string;
  url: string;
}

export interface ProfileForm {
  name: string;
  credentialType: FormCredential;
  region: string;
  profileName: string;
  accessKeyId: string;
  secretAccessKey: string;
  endpointUrl: string;
  pathStyle: boolean;
  publicUrls: { base: string; includeBucket: boolean; overrides: BucketOverride[] };
}

export const MAX_OVERRIDES = 100;

export const REGIONS = [
  'auto', 'us-east-1', 'us-east-2', 'us-west-1', 'us-west-2', 'af-south-1', 'ap-east-1', 'ap-east-2', 'ap-south-1',
  'ap-south-2', 'ap-northeast-1', 'ap-northeast-2', 'ap-northeast-3', 'ap-southeast-1', 'ap-southeast-2',
  'ap-southeast-3', 'ap-southeast-4', 'ap-southeast-5', 'ap-southeast-6', 'ap-southeast-7', 'ca-central-1',
  'ca-west-1', 'eu-central-1', 'eu-central-2', 'eu-west-1', 'eu-west-2', 'eu-west-3', 'eu-south-1', 'eu-south-2',
  'eu-north-1', 'il-central-1', 'mx-central-1', 'me-south-1', 'me-central-1', 'sa-east-1', 'us-gov-east-1',
  'us-gov-west-1',
];

export function resetForm(): ProfileForm {
  return {
    name: AMBREL_S3_PROFILE_NAME,
    credentialType: 'AmbrelStorage',
    region: AMBREL_S3_REGION,
    profileName: 'default',
    accessKeyId: '',
    secretAccessKey: '',
    endpointUrl: AMBREL_S3_ENDPOINT,
    pathStyle: true,
    publicUrls: { base: '', includeBucket: false, overrides: [] },
  };
}

/** A stored profile in the form; a profile at the maker's endpoint shows as "AmbrelStorage". */
export function formFromProfile(profile: Profile): ProfileForm {
  const credential = profile.credential_type;
  const keys = 'access_key_id' in credential ? credential : null;
  return {
    name: profile.name,
    credentialType: isAmbrelProfile(profile) ? 'AmbrelStorage' : credential.type,
    region: profile.region || 'us-east-1',
    profileName: credential.type === 'SharedConfig' ? (credential.profile_name ?? 'default') : 'default',
    accessKeyId: keys?.access_key_id ?? '',
    secretAccessKey: keys?.secret_access_key ?? '',
    endpointUrl: credential.type === 'CustomEndpoint' ? credential.endpoint_url : '',
    pathStyle: profile.path_style ?? true,
    publicUrls: {
      base: profile.public_urls?.base_url ?? '',
      includeBucket: profile.public_urls?.include_bucket ?? false,
      overrides: Object.entries(profile.public_urls?.bucket_overrides ?? {}).map(([bucket, url]) => ({ bucket, url })),
    },
  };
}

/** A locked profile keeps only its name: it must be switched to an access key. */
export function switchForm(profile: Profile): ProfileForm {
  return { ...resetForm(), name: profile.name };
}

/** Changing the provider adjusts the region and endpoint that belong to it. */
export function withCredential(form: ProfileForm, next: FormCredential, defaultRegion: string): ProfileForm {
  if (next === 'AmbrelStorage') return { ...form, credentialType: next, region: AMBREL_S3_REGION, endpointUrl: AMBREL_S3_ENDPOINT };
  const region = form.region === AMBREL_S3_REGION ? defaultRegion || 'us-east-1' : form.region;
  const endpointUrl =
    next === 'CustomEndpoint' && form.endpointUrl.trim() === AMBREL_S3_ENDPOINT ? '' : form.endpointUrl;
  return { ...form, credentialType: next, region, endpointUrl };
}

function credentialOf(form: ProfileForm): CredentialType {
  const keys = { access_key_id: form.accessKeyId, secret_access_key: form.secretAccessKey };
  switch (form.credentialType) {
    case 'AmbrelStorage':
      return { type: 'CustomEndpoint', endpoint_url: AMBREL_S3_ENDPOINT, ...keys };
    case 'CustomEndpoint':
      return { type: 'CustomEndpoint', endpoint_url: form.endpointUrl, ...keys };
    case 'Environment':
      return { type: 'Environment' };
    case 'SharedConfig':
      return { type: 'SharedConfig', profile_name: form.profileName };
    case 'Manual':
      return { type: 'Manual', ...keys };
  }
}

/** The record sent on save; an edit lays it over the stored profile. */
export function profileFromForm(form: ProfileForm, stored?: Profile | null): ProfileInput {
  const overrides: Record<string, string> = {};
  for (const { bucket, url } of form.publicUrls.overrides) overrides[bucket.trim()] = url.trim();
  const fields = {
    name: form.name.trim(),
    public_urls: { base_url: form.publicUrls.base.trim(), include_bucket: form.publicUrls.includeBucket, bucket_overrides: overrides },
    credential_type: credentialOf(form),
    region: form.region,
    path_style: form.credentialType === 'CustomEndpoint' ? form.pathStyle : null,
    is_default: false,
  };
  return stored ? { ...stored, ...fields, id: stored.id } : fields;
}

function publicUrlProblem(url: string): string | null {
  const problem = validateHttpUrl(url);
  if (problem) return problem;
  return new URL(url).search ? msg('Public base URLs cannot contain query parameters. Keep signed links separate.') : null;
}

/** The first reason the form cannot be saved, or null. */
export function formProblem(form: ProfileForm, switchMode: boolean): string | null {
  if (!form.name.trim()) return msg('Profile name is required');
  if (form.credentialType === 'CustomEndpoint' && !form.endpointUrl.trim())
    return msg('Enter the endpoint of the storage service.');
  if (switchMode && (!form.accessKeyId.trim() || !form.secretAccessKey))
    return msg('Enter an access key and secret key to switch this profile.');
  const base = form.publicUrls.base.trim();
  if (base) {
    const problem = publicUrlProblem(base);
    if (problem) return problem;
  }
  const seen = new Set<string>();
  for (const { bucket, url } of form.publicUrls.overrides) {
    const name = bucket.trim();
    if (!name || name.includes('/') || seen.has(name)) return msg('Each public URL override needs a unique bucket name.');
    seen.add(name);
    const problem = publicUrlProblem(url.trim());
    if (problem) return problem;
  }
  return null;
}
