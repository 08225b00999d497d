import { renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { formFromProfile, formProblem, profileFromForm, resetForm, withCredential } from '../src/profiles/profileForm';
import { switchProfile } from '../src/profiles/switchProfile';
import { AMBREL_S3_ENDPOINT, regionLabel } from '../src/common/constants';
import { isExternalLink } from '../src/common/links';
import { parseS3Location } from '../src/app/location';
import { hydrateProfiles } from '../src/app/startup';
import { cacheAgeText } from '../src/app/StatusBar';
import { useLatestRequest } from '../src/common/useLatestRequest';
import { bandwidthTextValid } from '../src/settings/SettingsPage';
import { useProfileStore } from '../src/common/stores/profiles';
import { makeProfile, memoryBackEnd } from './support/fakeHost';
import { installHost, removeHost } from './support/install';

beforeEach(() => useProfileStore.setState({ profiles: [], lockedProfileIds: [], activeProfileId: null }));
afterEach(removeHost);

describe('start-up', () => {
  it('replaces a locked active profile by the first usable one and tells the back end', async () => {
    const profiles = [makeProfile({ id: 'a', name: 'A' }), makeProfile({ id: 'b', name: 'B' })];
    const backEnd = memoryBackEnd({ profiles, active: 'a', locked: ['a'] });
    const host = installHost(backEnd.handlers);
    await hydrateProfiles();
    expect(useProfileStore.getState()).toMatchObject({ activeProfileId: 'b', lockedProfileIds: ['a'], isLoading: false });
    await Promise.resolve();
    expect(host.callsOf('set_active_profile').map((c) => c.args.id)).toEqual(['b']);
  });

  it('leaves no profile active when all are locked, and survives a failure', async () => {
    installHost(memoryBackEnd({ profiles: [makeProfile({ id: 'a', name: 'A' })], active: 'a', locked: ['a'] }).handlers);
    await hydrateProfiles();
    expect(useProfileStore.getState().activeProfileId).toBeNull();
    installHost({});
    await hydrateProfiles();
    expect(useProfileStore.getState().isLoading).toBe(false);
  });

  it('keeps the old profile when a switch is refused', async () => {
    useProfileStore.setState({ activeProfileId: 'a' });
    installHost({ set_active_profile: () => Promise.reject('Profile not found: z') });
    let wentHome = false;
    expect(await switchProfile('z', () => (wentHome = true))).toBe(false);
    expect(useProfileStore.getState().activeProfileId).toBe('a');
    expect(wentHome).toBe(false);
  });
});

describe('top bar and status bar rules', () => {
  it.each([
    ['s3://photos/2024/trip.jpeg', { bucket: 'photos', region: null, folder: '2024/' }],
    ['s3://photos/2024', { bucket: 'photos', region: null, folder: '2024/' }],
    ['s3://photos/readme.md', { bucket: 'photos', region: null, folder: null }],
    ['s3://Photos@eu-west-1/x/', { bucket: 'Photos', region: 'eu-west-1', folder: 'x/' }],
    ['invoice 2024', null],
    ['s3://ab', null],
  ])('reads %s', (text, expected) => {
    expect(parseS3Location(text)).toEqual(expected);
  });

  it('labels the maker region and ages the bucket cache', () => {
    const maker = makeProfile({ id: 'm', name: 'M', credential_type: { type: 'CustomEndpoint', endpoint_url: `${AMBREL_S3_ENDPOINT.toUpperCase()}/`, access_key_id: 'k' } });
    expect(regionLabel('us-east-1', maker)).toBe('ambrel-hn-s3');
    expect(regionLabel('eu-west-1', maker)).toBe('eu-west-1');
    expect(regionLabel('us-east-1', makeProfile({ id: 'o', name: 'O' }))).toBe('us-east-1');
    expect(cacheAgeText(59_000)).toEqual(['just now']);
    expect(cacheAgeText(60_000)).toEqual(['{minutes}m ago', { minutes: 1 }]);
    expect(cacheAgeText(3_600_000)).toEqual(['{hours}h ago', { hours: 1 }]);
  });

  it('opens only web and mail links', () => {
    expect(['https://a.example', 'http://a.example', 'mailto:x@a.example'].every(isExternalLink)).toBe(true);
    expect(['file:///etc/passwd', 'javascript:alert(1)', 'ambervault://localhost/', 'nonsense'].some(isExternalLink)).toBe(false);
  });
});

describe('newest request', () => {
  it('lets only the newest answer count, across renders, and apart from other counters', () => {
    const { result, rerender } = renderHook(() => useLatestRequest());
    const other = renderHook(() => useLatestRequest()).result.current;
    const requests = result.current;
    const first = requests.next();
    const otherFirst = other.next();
    const second = requests.next();
    expect([requests.isLatest(first), requests.isLatest(second), other.isLatest(otherFirst)]).toEqual([false, true, true]);
    // Work that joins the running request leaves it current.
    expect(requests.current()).toBe(second);
    expect(requests.isLatest(second)).toBe(true);
    rerender();
    expect(result.current).toBe(requests);
    requests.stale();
    expect([requests.isLatest(second), requests.isLatest(requests.current()), other.isLatest(otherFirst)]).toEqual([false, true, true]);
    expect(requests.isLatest(requests.next())).toBe(true);
  });
});

describe('profile form', () => {
  it('stores the maker service as a custom endpoint and reads it back as such', () => {
    const form = { ...resetForm(), accessKeyId: 'AK', secretAccessKey: 'SK' };
    const sent = profileFromForm(form);
    expect(sent).toMatchObject({
      credential_type: { type: 'CustomEndpoint', endpoint_url: AMBREL_S3_ENDPOINT, access_key_id: 'AK', secret_access_key: 'SK' },
      path_style: null,
      region: 'default',
      is_default: false,
    });
    expect(formFromProfile(makeProfile({ ...sent, id: 'x' })).credentialType).toBe('AmbrelStorage');
  });

  it('adjusts the region and endpoint when the provider changes', () => {
    const custom = withCredential(resetForm(), 'CustomEndpoint', 'eu-west-1');
    expect(custom).toMatchObject({ credentialType: 'CustomEndpoint', region: 'eu-west-1', endpointUrl: '' });
    expect(withCredential(custom, 'AmbrelStorage', 'x')).toMatchObject({ region: 'default', endpointUrl: AMBREL_S3_ENDPOINT });
  });

  it('refuses what cannot be saved', () => {
    const base = { ...resetForm(), accessKeyId: 'AK', secretAccessKey: 'SK' };
    const urls = (publicUrls: Partial<typeof base.publicUrls>) => ({ ...base, publicUrls: { ...base.publicUrls, ...publicUrls } });
    expect(formProblem({ ...base, name: '  ' }, false)).toBe('Profile name is required');
    expect(formProblem({ ...base, credentialType: 'CustomEndpoint', endpointUrl: '' }, false)).toBe('Enter the endpoint of the storage service.');
    expect(formProblem({ ...base, secretAccessKey: '' }, true)).toBe('Enter an access key and secret key to switch this profile.');
    expect(formProblem(urls({ base: 'https://cdn.example/?sig=1' }), false)).toBe(
      'Public base URLs cannot contain query parameters. Keep signed links separate.',
    );
    expect(formProblem(urls({ base: 'ftp://cdn.example' }), false)).toBe('Use an HTTP or HTTPS URL without embedded credentials.');
    const unique = 'Each public URL override needs a unique bucket name.';
    expect(formProblem(urls({ overrides: [{ bucket: 'a', url: 'https://x.example' }, { bucket: 'a ', url: 'https://y.example' }] }), false)).toBe(unique);
    expect(formProblem(urls({ overrides: [{ bucket: 'a/b', url: 'https://x.example' }] }), false)).toBe(unique);
    expect(formProblem(urls({ base: 'https://cdn.example', overrides: [{ bucket: 'a', url: 'https://x.example' }] }), false)).toBeNull();
  });

  it('accepts the bandwidth texts of the settings page', () => {
    for (const text of ['63', '1048577', '1.5', '-1', '']) expect(bandwidthTextValid(text), text).toBe(false);
    for (const text of ['0', '64', '1048576']) expect(bandwidthTextValid(text), text).toBe(true);
  });
});
