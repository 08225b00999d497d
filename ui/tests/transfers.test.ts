import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TransferUpdate } from '../src/ipc/records';
import { followTransfers, TRANSFER_BATCH_MS } from '../src/app/startup';
import { downloadDuration, uploadDuration, uploadedFolder } from '../src/transfers/format';
import { endpointLink, formatSize, formatTransferSpeed } from '../src/common/format';
import { groupStatus } from '../src/transfers/TransfersPage';
import { UNKNOWN_JOB_REFRESH_DELAY_MS, useTransferStore } from '../src/common/stores/transfers';
import { makeJob, makeProfile, memoryBackEnd } from './support/fakeHost';
import { installHost, removeHost } from './support/install';

const update = (job_id: string, fields: Partial<TransferUpdate> = {}): TransferUpdate => ({
  job_id,
  processed_bytes: 500,
  total_bytes: 1000,
  status: 'InProgress',
  bytes_per_second: 2048,
  finished_at: null,
  ...fields,
});

function setVisibility(state: 'visible' | 'hidden') {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  document.dispatchEvent(new Event('visibilitychange'));
}

beforeEach(() => {
  useTransferStore.setState({ jobs: [], jobsMap: {}, isPanelOpen: false, isPanelHidden: false });
});
afterEach(() => {
  vi.useRealTimers();
  removeHost();
  setVisibility('visible');
});

describe('transfer store', () => {
  it('applies updates in place and stores no speed for a finished job', () => {
    const store = useTransferStore.getState();
    store.setJobs([makeJob({ id: 'a', created_at: 1 }), makeJob({ id: 'b', created_at: 2 })]);
    store.updateJob(update('a'));
    expect(useTransferStore.getState().jobs.map((j) => j.id)).toEqual(['b', 'a']);
    expect(useTransferStore.getState().jobsMap.a).toMatchObject({ processed_bytes: 500, bytes_per_second: 2048 });
    const before = useTransferStore.getState().jobs;
    store.updateJob(update('a'));
    expect(useTransferStore.getState().jobs).toBe(before); // identical update changes nothing
    store.updateJob(update('a', { status: 'Completed', processed_bytes: 1000, bytes_per_second: 4096, finished_at: 9 }));
    expect(useTransferStore.getState().jobsMap.a).toMatchObject({ status: 'Completed', bytes_per_second: 0, finished_at: 9 });
  });

  it('repairs updates of unknown jobs with one delayed refresh', async () => {
    vi.useFakeTimers();
    const host = installHost(memoryBackEnd({ jobs: [makeJob({ id: 'x' })] }).handlers);
    useTransferStore.getState().updateJob(update('x'));
    useTransferStore.getState().updateJob(update('x', { processed_bytes: 600 }));
    await vi.advanceTimersByTimeAsync(UNKNOWN_JOB_REFRESH_DELAY_MS);
    expect(host.callsOf('list_transfers')).toHaveLength(1);
    expect(useTransferStore.getState().jobsMap.x).toBeDefined();
  });

  it('keeps what changed in the page while a refresh ran', async () => {
    let answer: (value: unknown) => void = () => {};
    const job = makeJob({ id: 'a', status: 'InProgress', processed_bytes: 100 });
    installHost({ list_transfers: () => new Promise((resolve) => (answer = resolve)) as never });
    useTransferStore.getState().setJobs([job, makeJob({ id: 'gone' })]);
    const refresh = useTransferStore.getState().refreshJobs();
    await Promise.resolve();
    useTransferStore.getState().updateJob(update('a', { processed_bytes: 900 }));
    useTransferStore.getState().upsertJob(makeJob({ id: 'new' }));
    useTransferStore.setState((s) => ({ jobsMap: Object.fromEntries(Object.entries(s.jobsMap).filter(([id]) => id !== 'gone')) }));
    answer([job, makeJob({ id: 'gone' })]);
    await refresh;
    const map = useTransferStore.getState().jobsMap;
    expect(map.a?.processed_bytes).toBe(900);
    expect(map.new).toBeDefined();
    expect(map.gone).toBeUndefined();
  });

  it('shows the panel again, open, when a job is added after it was hidden', () => {
    useTransferStore.getState().hidePanel();
    useTransferStore.getState().upsertJob(makeJob({ id: 'n' }));
    expect(useTransferStore.getState()).toMatchObject({ isPanelHidden: false, isPanelOpen: true });
  });
});

describe('transfer events', () => {
  it('drops running updates while the page is hidden and keeps final ones for when it shows', async () => {
    vi.useFakeTimers();
    const host = installHost(memoryBackEnd({ jobs: [makeJob({ id: 'a' })] }).handlers);
    const stop = followTransfers();
    await vi.advanceTimersByTimeAsync(0);
    setVisibility('hidden');
    const rendered = vi.fn();
    const unsubscribe = useTransferStore.subscribe(rendered);
    host.emit('transfer-update', update('a'));
    host.emit('transfer-update', update('a', { status: 'Completed', processed_bytes: 1000, finished_at: 5 }));
    await vi.advanceTimersByTimeAsync(10 * TRANSFER_BATCH_MS);
    expect(rendered).not.toHaveBeenCalled();
    unsubscribe();
    host.handlers.list_transfers = () => [];
    setVisibility('visible');
    expect(useTransferStore.getState().jobsMap.a).toMatchObject({ status: 'Completed', processed_bytes: 1000 });
    stop();
  });

  it('applies many updates in one change of the store', async () => {
    vi.useFakeTimers();
    const jobs = Array.from({ length: 20 }, (_, i) => makeJob({ id: `j${i}` }));
    const host = installHost(memoryBackEnd({ jobs }).handlers);
    const stop = followTransfers();
    await vi.advanceTimersByTimeAsync(0);
    const changes = vi.fn();
    const unsubscribe = useTransferStore.subscribe(changes);
    for (const job of jobs) host.emit('transfer-update', update(job.id));
    await vi.advanceTimersByTimeAsync(TRANSFER_BATCH_MS);
    expect(changes).toHaveBeenCalledTimes(1);
    unsubscribe();
    stop();
  });
});

describe('transfer texts', () => {
  it('formats speeds, sizes and durations', () => {
    expect(formatTransferSpeed(1536)).toBe('1.5 KB/s');
    expect(formatTransferSpeed(512)).toBe('512 B/s');
    expect(formatTransferSpeed(0)).toBe('0 B/s');
    expect(formatTransferSpeed(Number.NaN)).toBe('0 B/s');
    expect(formatSize(1024 * 1024 * 1.5)).toBe('1.5 MB');
    expect(downloadDuration(61_500)).toBe('1m 1s');
    expect(uploadDuration(3_723_000)).toBe('1h 2m 3s');
    expect(downloadDuration(999)).toBe('999ms');
    expect(uploadDuration(999)).toBe('999ms');
    expect(uploadDuration(5_000)).toBe('5s');
  });

  // Whole bytes read as the back end's run notes write them ("403 B"), beside them on the same page.
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [403, '403 B'],
    [1023, '1023 B'],
    [511.6, '512 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 ** 3 * 2.5, '2.5 GB'],
    [1024 ** 5 * 3, '3072.0 TB'],
  ])('writes %s bytes as %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it('names the state of a folder transfer', () => {
    const jobs = [makeJob({ id: 'a', status: 'Completed' }), makeJob({ id: 'b', status: 'Completed' }), makeJob({ id: 'c', status: 'Cancelled' })];
    expect(groupStatus(jobs, 'Upload')).toEqual(['Partial ({count} cancelled)', { count: 1 }]);
    expect(groupStatus([...jobs, makeJob({ id: 'd', status: { Failed: 'x' } })], 'Upload')).toEqual(['Failed ({count})', { count: 1 }]);
  });

  it('finds the folder a folder upload went to', () => {
    expect(uploadedFolder('b', 's3://b/photos', ['photos/a.jpg', 'photos/b.jpg'])).toBe('photos/');
    expect(uploadedFolder('b', 's3://b/', ['trip/a.jpg', 'trip/x/b.jpg'])).toBe('trip/');
    expect(uploadedFolder('b', 's3://b/', ['a.jpg', 'b.jpg'])).toBe('');
    expect(uploadedFolder('b', null, ['x/y/a.jpg', 'x/z/b.jpg'])).toBe('x/');
  });

  it('links to an object at the profile endpoint', () => {
    const pathStyle = makeProfile({
      id: 'p',
      name: 'n',
      credential_type: { type: 'CustomEndpoint', endpoint_url: ' https://s3.example.com/base/ ', access_key_id: 'k' },
    });
    expect(endpointLink(pathStyle, 'b', 'a b/c.txt')).toBe('https://s3.example.com/base/b/a%20b/c.txt');
    expect(endpointLink({ ...pathStyle, path_style: false }, 'b', 'k')).toBe('https://b.s3.example.com/base/k');
    expect(endpointLink(makeProfile({ id: 'p', name: 'n', credential_type: { type: 'Environment' }, region: null }), 'b', 'k')).toBe(
      'https://b.s3.us-east-1.amazonaws.com/k',
    );
  });
});
