/** "/shared": what an admin gave the user access to, and what changed there lately. */
import { Box, Button, Card, CardActionArea, Chip, Skeleton, TableCell, TableRow, ToggleButton, ToggleButtonGroup, Typography } from '@mui/material';
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { readPlainObject, writePlainObject } from '../base/browserStorage';
import { storageApi, type CloudObject } from '../common/cloudAccount/cloudApi';
import { organizationName, useAmbrelStore, type ProjectEntry } from '../common/cloudAccount/store';
import { relativeTime } from '../common/backup/labels';
import { formatSize } from '../common/format';
import { HeadedTable } from '../common/HeadedTable';
import { counted, msg, useT } from '../i18n/translate';
import { matchesFilter, useAmbrelFilter } from './filter';
import { AmbrelPageGate, ExpiryText, Notice, PageHeader, RoleChip, Section } from './parts';
import { baseName, browsePath, extensionOf, parentOf, placeTrail, sharedRows, WEEK_MS, type SharedKind, type SharedRow } from './rules';

export const SHARED_SEEN_KEY = 'ambrel-data-shared-seen';
const RECENT_PLACES = 8;
const RECENT_CARDS = 8;
const RECENT_OBJECTS = 100;

/** The user's last visit in milliseconds; 0 when unknown. */
export function lastVisit(subject: string): number {
  const value = readPlainObject(SHARED_SEEN_KEY)[subject];
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/** Stores this visit as the user's last one. */
export function seeVisit(subject: string, now: number = Date.now()): void {
  if (subject) writePlainObject(SHARED_SEEN_KEY, { ...readPlainObject(SHARED_SEEN_KEY), [subject]: now });
}

export interface RecentFile {
  bucket: string;
  key: string;
  size: number;
  modified: number;
}

/** Files changed in the last 7 days in the first places that may be listed, newest first. */
export async function recentFiles(project: string, rows: SharedRow[], now: number = Date.now()): Promise<RecentFile[]> {
  const places = rows
    .filter((row) => (row.kind === 'bucket' || row.kind === 'folder') && (row.actions.includes('list') || row.actions.includes('read')))
    .slice(0, RECENT_PLACES);
  const lists = await Promise.all(
    places.map((row) =>
      storageApi
        .objects(project, row.bucket, row.kind === 'folder' ? row.path : '', undefined, RECENT_OBJECTS)
        .then((page) => page.objects.map((object: CloudObject) => ({ object, bucket: row.bucket })))
        .catch(() => []),
    ),
  );
  const seen = new Set<string>();
  return lists
    .flat()
    .flatMap(({ object, bucket }) => {
      const modified = object.lastModified ? Date.parse(object.lastModified) : NaN;
      const id = `${bucket}/${object.key}`;
      if (object.key.endsWith('/') || !Number.isFinite(modified) || now - modified > WEEK_MS || seen.has(id)) return [];
      seen.add(id);
      return [{ bucket, key: object.key, size: object.sizeBytes ?? 0, modified }];
    })
    .sort((a, b) => b.modified - a.modified)
    .slice(0, RECENT_CARDS);
}

type Choice = 'all' | 'storage' | 'folders' | 'files';
const CHOICES: Array<{ value: Choice; label: string; kinds: SharedKind[] }> = [
  { value: 'all', label: msg('All'), kinds: ['all', 'bucket', 'folder', 'file'] },
  { value: 'storage', label: msg('Storage'), kinds: ['all', 'bucket'] },
  { value: 'folders', label: msg('Folders'), kinds: ['folder'] },
  { value: 'files', label: msg('Files'), kinds: ['file'] },
];
const TYPE_LABELS: Record<SharedKind, string> = {
  all: msg('All storage'),
  bucket: msg('Storage'),
  folder: msg('Folder'),
  file: msg('File'),
};

export function SharedPage() {
  return <AmbrelPageGate>{(entry) => <Shared entry={entry} />}</AmbrelPageGate>;
}

function Shared({ entry }: { entry: ProjectEntry }) {
  const t = useT();
  const navigate = useNavigate();
  const claims = useAmbrelStore((s) => s.claims);
  const filter = useAmbrelFilter((s) => s.text);
  const [choice, setChoice] = useState<Choice>('all');
  const [recent, setRecent] = useState<RecentFile[] | null>(null);
  const project = entry.project.id;
  const rows = sharedRows(entry.access?.rules);
  const admin = entry.standing === 'admin';
  const subject = claims?.sub ?? '';

  const [visit] = useState(() => lastVisit(subject));
  useEffect(() => seeVisit(subject), [subject]);

  const rules = entry.access?.rules;
  useEffect(() => {
    let live = true;
    const shared = sharedRows(rules);
    if (shared.length === 0) return;
    void recentFiles(project, shared).then((files) => {
      if (live) setRecent(files);
    });
    return () => {
      live = false;
    };
  }, [project, rules]);

  const kinds = CHOICES.find((c) => c.value === choice)?.kinds ?? [];
  const shown = rows.filter((row) => kinds.includes(row.kind) && matchesFilter(filter, row.name, row.bucket, row.path));
  const newCount = visit > 0 ? (recent ?? []).filter((file) => file.modified > visit).length : 0;
  const open = (row: SharedRow) => {
    if (row.kind === 'all') void navigate('/storage');
    else if (row.kind === 'file') void navigate(browsePath(project, row.bucket, parentOf(row.path), row.path));
    else void navigate(browsePath(project, row.bucket, row.path));
  };

  return (
    <Box data-component="SharedWithMe" sx={{ p: 3 }}>
      <PageHeader
        eyebrow={[organizationName(claims), t('Ambrel account')].filter(Boolean).join(' · ')}
        title={t('Shared with me')}
        text={
          <>
            {t('The storage, folders and files an admin gave you access to. Click a row to open it.')}
            {admin ? (
              <Box component="span" sx={{ display: 'block', mt: 0.5 }}>
                {t('As an admin you see all storage of the project.')}{' '}
                <Button size="small" onClick={() => void navigate('/storage')}>
                  {t('Open Storage')}
                </Button>
              </Box>
            ) : null}
          </>
        }
      />
      {rows.length > 0 ? (
        <Section mark="RecentFiles">
          <Typography variant="subtitle1" sx={{ fontWeight: 700 }}>
            {t('Recently updated')}
          </Typography>
          <Typography variant="body2" color="text.secondary" sx={{ mb: 1.5 }}>
            {newCount > 0
              ? t(counted(newCount, '1 new file since you last looked', '{count} new files since you last looked'), { count: newCount })
              : t('Changed in the last 7 days')}
          </Typography>
          {recent === null ? (
            <Skeleton variant="rounded" height={72} />
          ) : recent.length === 0 ? (
            <Typography variant="body2">{t('Nothing changed in the last 7 days.')}</Typography>
          ) : (
            <Box sx={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(200px, 1fr))', gap: 1.5 }}>
              {recent.map((file) => (
                <Card key={`${file.bucket}/${file.key}`} variant="outlined">
                  <CardActionArea sx={{ p: 1.5 }} onClick={() => void navigate(browsePath(project, file.bucket, parentOf(file.key), file.key))}>
                    <Box sx={{ display: 'flex', gap: 1, mb: 0.5 }}>
                      <Chip size="small" label={extensionOf(baseName(file.key)).toUpperCase() || t('File')} />
                      {visit > 0 && file.modified > visit ? <Chip size="small" color="success" label={t('New')} /> : null}
                    </Box>
                    <Typography variant="body2" sx={{ fontWeight: 600, wordBreak: 'break-all' }}>
                      {baseName(file.key)}
                    </Typography>
                    <Typography variant="caption" color="text.secondary" component="div">
                      {placeTrail(file.bucket, parentOf(file.key))}
                    </Typography>
                    <Typography variant="caption" color="text.secondary" component="div">
                      {relativeTime(file.modified / 1000)} · {formatSize(file.size)}
                    </Typography>
                  </CardActionArea>
                </Card>
              ))}
            </Box>
          )}
        </Section>
      ) : null}
      <Section>
        <Box sx={{ display: 'flex', alignItems: 'center', gap: 2, flexWrap: 'wrap', mb: 1.5 }}>
          <Typography variant="subtitle1" sx={{ fontWeight: 700 }}>
            {t('Your access')}
          </Typography>
          <Typography variant="body2" color="text.secondary" sx={{ flex: 1 }}>
            {t(counted(rows.length, '1 item', '{count} items'), { count: rows.length })}
          </Typography>
          <ToggleButtonGroup size="small" exclusive value={choice} onChange={(_, value: Choice | null) => value && setChoice(value)}>
            {CHOICES.map((c) => (
              <ToggleButton key={c.value} value={c.value}>
                {t(c.label)}
              </ToggleButton>
            ))}
          </ToggleButtonGroup>
        </Box>
        {rows.length === 0 ? (
          <Notice
            title={t('Nothing is shared with you yet')}
            text={t('When an admin shares storage, a folder or a file with you, it shows here.')}
          />
        ) : shown.length === 0 ? (
          <Notice title={t('Nothing matches the filter.')} />
        ) : (
          <HeadedTable label={t('Your access')} columns={[t('Name'), t('Type'), t('Role'), t('Access until')]}>
            {shown.map((row) => (
              <TableRow key={row.key} hover sx={{ cursor: 'pointer' }} onClick={() => open(row)}>
                <TableCell>
                  <Typography variant="body2" sx={{ fontWeight: 600 }}>
                    {row.kind === 'all' ? t('All storage of the project') : row.name}
                  </Typography>
                  <Typography variant="caption" color="text.secondary">
                    {row.kind === 'all'
                      ? t('Including storage created later')
                      : row.kind === 'bucket'
                        ? row.bucket
                        : placeTrail(row.bucket, row.path)}
                  </Typography>
                </TableCell>
                <TableCell>{t(TYPE_LABELS[row.kind])}</TableCell>
                <TableCell>
                  <RoleChip role={row.role} actions={row.actions} />
                </TableCell>
                <TableCell>
                  <ExpiryText time={row.expireTime} />
                </TableCell>
              </TableRow>
            ))}
          </HeadedTable>
        )}
      </Section>
    </Box>
  );
}
