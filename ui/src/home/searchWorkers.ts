/** The cross-bucket search: a few workers take the buckets in order; abandoning drops later answers. */
import { errorText } from '../ipc/host';
import type { ObjectEntry, ObjectSearchResult } from '../ipc/records';

export interface SearchBucket {
  name: string;
  region: string;
}

export type BucketSearchState =
  | { status: 'waiting' | 'searching' }
  | { status: 'done'; truncated: boolean; error: string | null };

export interface SearchListener {
  onState(bucket: string, state: BucketSearchState): void;
  onFound(bucket: SearchBucket, objects: ObjectEntry[]): void;
}

/** Starts the search and answers the function that abandons it. */
export function runSearchWorkers(
  buckets: SearchBucket[],
  workers: number,
  search: (bucket: SearchBucket) => Promise<ObjectSearchResult>,
  listener: SearchListener,
): () => void {
  let abandoned = false;
  let next = 0;
  for (const bucket of buckets) listener.onState(bucket.name, { status: 'waiting' });
  const work = async () => {
    while (!abandoned && next < buckets.length) {
      const bucket = buckets[next++] as SearchBucket;
      listener.onState(bucket.name, { status: 'searching' });
      let state: BucketSearchState;
      try {
        const result = await search(bucket);
        if (abandoned) return;
        listener.onFound(bucket, result.objects);
        state = { status: 'done', truncated: result.is_truncated, error: null };
      } catch (error) {
        if (abandoned) return;
        state = { status: 'done', truncated: false, error: errorText(error) };
      }
      listener.onState(bucket.name, state);
    }
  };
  for (let i = 0; i < Math.min(workers, buckets.length); i += 1) void work();
  return () => {
    abandoned = true;
  };
}
