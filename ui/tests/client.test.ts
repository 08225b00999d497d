import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { profileApi, transferApi } from '../src/ipc/api';
import { invalidateCache, invokeCommand, PROFILE_CHANGED_MESSAGE, subscribeCacheInvalidation } from '../src/ipc/client';
import { DESKTOP_ONLY_MESSAGE } from '../src/ipc/host';
import { MONITOR_LOG_LIMIT, useMonitorStore } from '../src/ipc/monitor';
import { useProfileStore } from '../src/common/stores/profiles';
import { installHost, removeHost } from './support/install';

beforeEach(() => {
  useMonitorStore.getState().clearLogs();
  useProfileStore.setState({ activeProfileId: null });
});
afterEach(removeHost);

describe('guarded command client', () => {
  it('sends the active profile as expectedProfileId, null when none is active', async () => {
    const host = installHost({ list_transfers: () => [] });
    await transferApi.listTransfers();
    useProfileStore.setState({ activeProfileId: 'p1' });
    await transferApi.listTransfers();
    expect(host.calls.map((c) => c.args)).toEqual([{ expectedProfileId: null }, { expectedProfileId: 'p1' }]);
  });

  it('refuses a call made for a profile that is no longer active, without sending it', async () => {
    const host = installHost({ list_transfers: () => [] });
    useProfileStore.setState({ activeProfileId: 'p1' });
    const call = invokeCommand('list_transfers', {});
    useProfileStore.setState({ activeProfileId: 'p2' }); // switched between the call and its dispatch
    await expect(call).rejects.toThrow(PROFILE_CHANGED_MESSAGE);
    await expect(invokeCommand('list_transfers', { expectedProfileId: 'p1' })).rejects.toThrow(PROFILE_CHANGED_MESSAGE);
    expect(host.calls).toEqual([]);
    expect(useMonitorStore.getState().metrics).toMatchObject({ totalRequests: 2, failedRequests: 2 });
  });

  it("records the back end's error text and passes the error value on unchanged", async () => {
    installHost({ set_active_profile: () => Promise.reject('Profile not found: x') });
    const error = await profileApi.setActiveProfile('x').catch((e: unknown) => e);
    expect(error).toBe('Profile not found: x');
    const [record] = useMonitorStore.getState().logs;
    expect(record).toMatchObject({ type: 'error', message: 'set_active_profile', details: 'Profile not found: x' });
  });

  it('fails every call outside the desktop program and counts it', async () => {
    removeHost();
    await expect(profileApi.listProfiles()).rejects.toThrow(DESKTOP_ONLY_MESSAGE);
    expect(useMonitorStore.getState().metrics.failedRequests).toBe(1);
  });

  it('keeps the newest 100 records while counting every call, and clears everything', async () => {
    installHost({ list_transfers: () => [] });
    for (let i = 0; i < MONITOR_LOG_LIMIT + 1; i++) await transferApi.listTransfers();
    const { logs, metrics } = useMonitorStore.getState();
    expect(logs).toHaveLength(MONITOR_LOG_LIMIT);
    expect(metrics.totalRequests).toBe(101);
    expect(metrics.lastRequestTime).not.toBeNull();
    useMonitorStore.getState().clearLogs();
    expect(useMonitorStore.getState()).toMatchObject({
      logs: [],
      metrics: { totalRequests: 0, failedRequests: 0, lastRequestTime: null },
    });
  });

  it('tells subscribers which cache to drop, "objects" by default', () => {
    const seen: string[] = [];
    const stop = subscribeCacheInvalidation((scope) => seen.push(scope));
    invalidateCache();
    invalidateCache('buckets');
    stop();
    invalidateCache();
    expect(seen).toEqual(['objects', 'buckets']);
  });
});
