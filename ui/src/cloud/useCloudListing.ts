/**
 * One folder of a cloud bucket as the browse page shows it: the first page and the user's rights
 * there, further pages on request, and a fresh read when an upload into the folder completes. Only
 * the newest read counts; a folder that has gone sends the page to its parent.
 */
import { useCallback, useEffect, useRef, useState } from 'react';
import { storageApi, type Access, type CloudObject } from '../common/cloudAccount/cloudApi';
import { AmbrelError } from '../common/cloudAccount/errors';
import { useAmbrelStore } from '../common/cloudAccount/store';
import { useTransferStore } from '../common/stores/transfers';
import { toast } from '../common/toasts';
import { useLatestRequest } from '../common/useLatestRequest';
import type { Place } from './fileActions';
import { ambrelMessage, parentOf } from './rules';

interface Listing {
  folders: string[];
  files: CloudObject[];
  nextPageToken: string;
}

function pageRows(prefix: string, page: { objects: CloudObject[]; prefixes: string[] }) {
  return {
    folders: page.prefixes.filter((p) => p !== prefix),
    files: page.objects.filter((o) => o.key !== prefix && !o.key.endsWith('/')),
  };
}

export function useCloudListing({ project, bucket, prefix }: Place, goTo: (prefix: string) => void) {
  const requests = useLatestRequest();
  const [listing, setListing] = useState<Listing | null>(null);
  const [access, setAccess] = useState<Access | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [loading, setLoading] = useState(false);
  const [loadingMore, setLoadingMore] = useState(false);
  const shownOnce = useRef(false);

  const load = useCallback(
    async (force = false) => {
      const id = requests.next();
      setLoading(true);
      try {
        const [page, rights] = await Promise.all([
          storageApi.objects(project, bucket, prefix),
          useAmbrelStore.getState().bucketAccess(project, bucket, prefix, force),
        ]);
        if (!requests.isLatest(id)) return;
        setListing({ ...pageRows(prefix, page), nextPageToken: page.nextPageToken });
        setAccess(rights);
        setFailure(null);
        shownOnce.current = true;
      } catch (error) {
        if (!requests.isLatest(id)) return;
        if (error instanceof AmbrelError && error.code === 'NO_SESSION') return;
        if (error instanceof AmbrelError && error.status === 404 && prefix) {
          toast.error(ambrelMessage(error));
          useAmbrelStore.getState().forgetAccess();
          goTo(parentOf(prefix));
          return;
        }
        if (!shownOnce.current) setFailure(error);
        else toast.error(ambrelMessage(error));
      } finally {
        if (requests.isLatest(id)) setLoading(false);
      }
    },
    [requests, project, bucket, prefix, goTo],
  );

  useEffect(() => {
    setListing(null);
    shownOnce.current = false;
    void load();
  }, [load]);

  // A cloud upload into this folder, or below it, that completes shows up at once.
  useEffect(() => {
    const finished = new Set(
      useTransferStore
        .getState()
        .jobs.filter((job) => job.status === 'Completed')
        .map((job) => job.id),
    );
    return useTransferStore.subscribe((state) => {
      let reload = false;
      for (const job of state.jobs) {
        if (job.status !== 'Completed' || finished.has(job.id)) continue;
        finished.add(job.id);
        if (job.transfer_type === 'Upload' && job.ambrel?.projectId === project && job.bucket === bucket && parentOf(job.key).startsWith(prefix))
          reload = true;
      }
      if (reload) void load();
    });
  }, [project, bucket, prefix, load]);

  const loadMore = async () => {
    if (!listing?.nextPageToken) return;
    const id = requests.current();
    setLoadingMore(true);
    try {
      const page = await storageApi.objects(project, bucket, prefix, listing.nextPageToken);
      if (!requests.isLatest(id)) return;
      const next = pageRows(prefix, page);
      setListing((shown) =>
        shown
          ? {
              folders: [...shown.folders, ...next.folders.filter((f) => !shown.folders.includes(f))],
              files: [...shown.files, ...next.files],
              nextPageToken: page.nextPageToken,
            }
          : shown,
      );
    } catch (error) {
      toast.error(ambrelMessage(error));
    } finally {
      setLoadingMore(false);
    }
  };

  const refresh = () => {
    useAmbrelStore.getState().forgetAccess();
    void load(true);
  };

  return { listing, access, failure, loading, loadingMore, load, loadMore, refresh };
}
