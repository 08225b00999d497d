/** File names and folder paths matching a text, in every bucket of the active profile. */
import FolderOpenIcon from '@mui/icons-material/FolderOpen';
import { Alert, Box, IconButton, LinearProgress, TableCell, TableRow, Typography } from '@mui/material';
import { useEffect, useMemo, useState } from 'react';
import { useSearchParams } from 'react-router';
import { useBuckets } from '../common/useBuckets';
import { formatDate } from '../common/formatDate';
import { useOpenBucketLocation } from '../common/reveal';
import { counted, localeTag, useLanguage, useT } from '../i18n/translate';
import { objectApi } from '../ipc/api';
import type { BucketWithRegion, ObjectEntry } from '../ipc/records';
import { HeadedTable } from '../common/HeadedTable';
import { useProfileStore } from '../common/stores/profiles';
import { folderOf, formatSize, lastPart } from '../common/format';
import { runSearchWorkers, type BucketSearchState } from './searchWorkers';

export const SEARCH_WORKERS = 3;

interface Found extends ObjectEntry {
  bucket: string;
  region: string;
}

/** The text with the first occurrence of the query marked, as text nodes only. */
function Highlighted({ text, query }: { text: string; query: string }) {
  const at = query ? text.toLowerCase().indexOf(query.toLowerCase()) : -1;
  if (at < 0) return <>{text}</>;
  return (
    <>
      {text.slice(0, at)}
      <Box component="mark" sx={{ bgcolor: 'warning.light', color: 'inherit', borderRadius: 0.5 }}>
        {text.slice(at, at + query.length)}
      </Box>
      {text.slice(at + query.length)}
    </>
  );
}

/** The search's closing line, with the file and bucket counts each in the right number. */
function foundText(files: number, buckets: number): string {
  if (buckets === 1) return counted(files, '{count} file found in {total} bucket', '{count} files found in {total} bucket');
  return counted(files, '{count} file found in {total} buckets', '{count} files found in {total} buckets');
}

export function SearchPage() {
  const t = useT();
  const language = useLanguage();
  const locale = localeTag(language);
  const [params] = useSearchParams();
  const query = (params.get('q') ?? '').trim();
  const hasProfile = useProfileStore((s) => s.activeProfileId !== null);
  const { buckets, isLoading, error, cacheAge } = useBuckets({ enabled: hasProfile });
  const openLocation = useOpenBucketLocation();
  const [results, setResults] = useState<Found[]>([]);
  const [states, setStates] = useState<Record<string, BucketSearchState>>({});
  const bucketList = useMemo(() => buckets.map((b: BucketWithRegion) => ({ name: b.name, region: b.region })), [buckets]);
  const bucketsKey = JSON.stringify(bucketList);

  useEffect(() => {
    setResults([]);
    setStates({});
    if (!query || !bucketList.length) return;
    return runSearchWorkers(
      bucketList,
      SEARCH_WORKERS,
      (bucket) => objectApi.searchObjects(bucket.name, bucket.region, query),
      {
        onState: (name, state) => setStates((shown) => ({ ...shown, [name]: state })),
        onFound: (bucket, objects) =>
          setResults((shown) => [...shown, ...objects.map((o) => ({ ...o, bucket: bucket.name, region: bucket.region }))]),
      },
    );
    // The bucket list is compared by its names and regions.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query, bucketsKey]);

  const collator = useMemo(() => new Intl.Collator(locale, { numeric: true }), [locale]);
  const sorted = useMemo(
    () => [...results].sort((a, b) => collator.compare(a.bucket, b.bucket) || collator.compare(a.key, b.key)),
    [results, collator],
  );
  const total = bucketList.length;
  // Before the bucket list is first read there is nothing to count yet, not zero buckets.
  const loadingBuckets = isLoading || (hasProfile && cacheAge === null && error === null && total === 0);
  const done = Object.values(states).filter((s) => s.status === 'done').length;
  const searching = query !== '' && (loadingBuckets || done < total);
  const truncated = bucketList.filter((b) => {
    const state = states[b.name];
    return state?.status === 'done' && state.truncated;
  }).map((b) => b.name);
  const failed = bucketList.flatMap((b) => {
    const state = states[b.name];
    return state?.status === 'done' && state.error ? [{ bucket: b.name, error: state.error }] : [];
  });
  const number = (n: number) => n.toLocaleString(locale);

  return (
    <Box sx={{ p: 3 }} data-component="SearchPage">
      <Typography variant="h5" sx={{ fontWeight: 700 }}>
        {query ? t('Search: "{query}"', { query }) : t('Search')}
      </Typography>
      <Typography color="text.secondary" sx={{ mb: 2 }}>
        {t('Matches file names and folder paths in every bucket of this profile.')}
      </Typography>
      {!query ? (
        <Typography>{t('Type a file name in the search box at the top.')}</Typography>
      ) : (
        <>
          {error ? (
            <Alert severity="error" sx={{ mb: 2 }}>
              {error}
            </Alert>
          ) : null}
          <Box sx={{ mb: 2 }} role="status">
            {loadingBuckets && total === 0 ? (
              <Typography>{t('Loading buckets…')}</Typography>
            ) : searching ? (
              <>
                <Typography>
                  {t('Searching {done} of {total} buckets · {count} found', {
                    done: number(done),
                    total: number(total),
                    count: number(results.length),
                  })}
                </Typography>
                <LinearProgress variant="determinate" value={total ? (done / total) * 100 : 0} sx={{ mt: 1 }} />
              </>
            ) : (
              <Typography>
                {t(foundText(results.length, total), {
                  count: number(results.length),
                  total: number(total),
                })}
              </Typography>
            )}
          </Box>
          {!searching && truncated.length ? (
            <Alert severity="info" sx={{ mb: 1 }}>
              {t(
                'Only part of {buckets} was searched, because they hold more objects than one search reads. Open the bucket and search inside a folder to narrow it down.',
                { buckets: truncated.join(', ') },
              )}
            </Alert>
          ) : null}
          {failed.map((f) => (
            <Alert key={f.bucket} severity="warning" sx={{ mb: 1, wordBreak: 'break-word' }}>
              {t('Could not search {bucket}: {error}', { bucket: f.bucket, error: f.error })}
            </Alert>
          ))}
          {!searching && sorted.length === 0 ? (
            <Typography sx={{ mt: 2 }}>{t('No files match "{query}".', { query })}</Typography>
          ) : sorted.length ? (
            <HeadedTable framed label={t('Search results')} columns={[t('Name'), t('Bucket'), t('Folder'), t('Size'), t('Modified'), '']}>
              {sorted.map((row) => {
                const name = lastPart(row.key) || row.key;
                const folder = folderOf(row.key);
                const open = () => openLocation({ bucket: row.bucket, region: row.region, prefix: folder, key: row.key });
                return (
                  <TableRow key={`${row.bucket}/${row.key}`} hover onDoubleClick={open}>
                    <TableCell sx={{ wordBreak: 'break-all' }}>
                      <Highlighted text={name} query={query} />
                    </TableCell>
                    <TableCell>{row.bucket}</TableCell>
                    <TableCell sx={{ wordBreak: 'break-all' }}>
                      <Highlighted text={folder || '/'} query={query} />
                    </TableCell>
                    <TableCell sx={{ whiteSpace: 'nowrap' }}>{formatSize(row.size)}</TableCell>
                    <TableCell sx={{ whiteSpace: 'nowrap' }}>{formatDate(row.last_modified, language)}</TableCell>
                    <TableCell>
                      <IconButton size="small" aria-label={t('Open the folder of {name}', { name })} title={t('Open the folder')} onClick={open}>
                        <FolderOpenIcon fontSize="small" />
                      </IconButton>
                    </TableCell>
                  </TableRow>
                );
              })}
            </HeadedTable>
          ) : null}
        </>
      )}
    </Box>
  );
}

