import { describe, expect, it } from 'vitest';
import { policyProblem } from '../src/home/BucketDialog';
import { ageOf, historyItemRoute, parseDirectLocation, recentPathOf } from '../src/home/directAccess';
import { runSearchWorkers, type BucketSearchState } from '../src/home/searchWorkers';
import type { ObjectSearchResult } from '../src/ipc/records';

describe('direct access', () => {
  it.each([
    ['s3://logs/2024/app.log', { bucket: 'logs', region: null, prefix: '2024/app.log' }],
    ['s3://logs/2024', { bucket: 'logs', region: null, prefix: '2024/' }],
    ['s3://logs/archive.old/', { bucket: 'logs', region: null, prefix: 'archive.old/' }],
    ['s3://logs/data.x', { bucket: 'logs', region: null, prefix: 'data.x/' }],
    ['s3://logs', { bucket: 'logs', region: null, prefix: '' }],
    ['s3://logs/', { bucket: 'logs', region: null, prefix: '' }],
    ['S3://My-Bucket@eu-west-1/a/b/', { bucket: 'My-Bucket', region: 'eu-west-1', prefix: 'a/b/' }],
    ['s3://my-bucket@eu-west-1', { bucket: 'my-bucket', region: 'eu-west-1', prefix: '' }],
  ])('reads %s', (text, expected) => {
    expect(parseDirectLocation(text)).toEqual(expected);
  });

  it.each(['s3://ab', 'logs/2024', 'http://logs/x', 's3://-logs/', 's3://logs-/', `s3://${'a'.repeat(64)}/`, 's3://lo gs/'])(
    'refuses %s',
    (text) => {
      expect(parseDirectLocation(text)).toBeNull();
    },
  );

  it('keeps the region part in the recent path only when it was typed', () => {
    expect(recentPathOf({ bucket: 'my-bucket', region: 'eu-west-1', prefix: '' })).toBe('s3://my-bucket@eu-west-1/');
    expect(recentPathOf({ bucket: 'logs', region: null, prefix: '2024/' })).toBe('s3://logs/2024/');
  });
});

describe('recent and favorite places', () => {
  const now = 1_700_000_000_000;
  it.each([
    [0, { unit: 'now' }],
    [59_999, { unit: 'now' }],
    [60_000, { unit: 'minutes', count: 1 }],
    [59 * 60_000, { unit: 'minutes', count: 59 }],
    [3_600_000, { unit: 'hours', count: 1 }],
    [86_399_999, { unit: 'hours', count: 23 }],
    [86_400_000, { unit: 'date' }],
  ])('%i ms ago is %o', (elapsed, age) => {
    expect(ageOf(now - elapsed, now)).toEqual(age);
  });

  const item = { bucket: 'b', region: 'r', profileId: 'p', name: 'x' };
  it.each([
    [{ ...item, key: '', isFolder: true }, 'r', '/bucket?name=b&region=r'],
    [{ ...item, key: 'a/b/', isFolder: true }, 'r', '/bucket?name=b&region=r&prefix=a%2Fb%2F'],
    [{ ...item, key: 'a/c.txt', isFolder: false }, null, '/bucket?name=b&prefix=a%2F'],
    [{ ...item, key: 'c.txt', isFolder: false }, 'r', '/bucket?name=b&region=r'],
  ])('opens %o at its folder', (history, region, route) => {
    expect(historyItemRoute(history, region)).toBe(route);
  });
});

describe('bucket policy text', () => {
  it.each([
    ['', null],
    ['   ', null],
    ['{"Version":"2012-10-17"}', null],
    ['[]', 'Enter a valid JSON policy object.'],
    ['null', 'Enter a valid JSON policy object.'],
    ['"text"', 'Enter a valid JSON policy object.'],
    ['{broken', 'Enter a valid JSON policy object.'],
  ])('%j gives %j', (text, problem) => {
    expect(policyProblem(text)).toBe(problem);
  });
});

describe('search across buckets', () => {
  const result = (n: number, truncated = false): ObjectSearchResult => ({
    objects: Array.from({ length: n }, (_, i) => ({ key: `k${i}`, size: 1, last_modified: null, storage_class: null })),
    scanned_objects: n,
    is_truncated: truncated,
  });

  it('runs three at a time, keeps going past a failure and reports every bucket', async () => {
    const buckets = ['a', 'b', 'c', 'd', 'e'].map((name) => ({ name, region: 'r' }));
    let running = 0;
    let most = 0;
    const states: Record<string, BucketSearchState> = {};
    let found = 0;
    await new Promise<void>((done) => {
      runSearchWorkers(
        buckets,
        3,
        async (bucket) => {
          running += 1;
          most = Math.max(most, running);
          await new Promise((resolve) => setTimeout(resolve, 2));
          running -= 1;
          if (bucket.name === 'c') throw 'Access Denied';
          return result(2, bucket.name === 'e');
        },
        {
          onState: (name, state) => {
            states[name] = state;
            if (Object.values(states).filter((s) => s.status === 'done').length === buckets.length) done();
          },
          onFound: (_, objects) => {
            found += objects.length;
          },
        },
      );
    });
    expect(most).toBe(3);
    expect(found).toBe(8);
    expect(states.c).toEqual({ status: 'done', truncated: false, error: 'Access Denied' });
    expect(states.e).toEqual({ status: 'done', truncated: true, error: null });
  });

  it('drops answers after it was abandoned', async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => {
      release = resolve;
    });
    const seen: string[] = [];
    const abandon = runSearchWorkers([{ name: 'a', region: 'r' }], 3, async () => {
      await gate;
      return result(1);
    }, {
      onState: (name, state) => seen.push(`${name}:${state.status}`),
      onFound: () => seen.push('found'),
    });
    abandon();
    release();
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(seen).toEqual(['a:waiting', 'a:searching']);
  });
});
