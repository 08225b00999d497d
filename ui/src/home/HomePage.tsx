/** The start page: direct access, backups, the 3-2-1 rule and the features; or the list of all buckets. */
import ArrowBackIcon from '@mui/icons-material/ArrowBack';
import MoreVertIcon from '@mui/icons-material/MoreVert';
import RefreshIcon from '@mui/icons-material/Refresh';
import {
  Box,
  Button,
  Chip,
  IconButton,
  LinearProgress,
  Link,
  Menu,
  MenuItem,
  Paper,
  Skeleton,
  TableCell,
  TableRow,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import { useBuckets } from '../common/useBuckets';
import { bucketRoute, DEFAULT_REGION } from '../common/routes';
import { formatDate } from '../common/formatDate';
import { counted, msg, useLanguage, useT } from '../i18n/translate';
import { syncJobsApi } from '../ipc/api';
import type { SyncJob } from '../ipc/backupRecords';
import type { BucketProtection } from '../ipc/records';
import { pastTime, protectionKey } from '../common/backup/labels';
import { useNowSeconds } from '../common/useNow';
import { backupSummary, type Attention } from './backupSummary';
import { isDesktopApp } from '../ipc/client';
import { SYNC_CHANGED_EVENT } from '../ipc/commands';
import { errorText, listen } from '../ipc/host';
import { APP_DISPLAY_NAME, regionLabel } from '../common/constants';
import { HeadedTable } from '../common/HeadedTable';
import { HEADLINE_FONT } from '../common/theme';
import { toast } from '../common/toasts';
import { useProfileDialogStore } from '../common/profileDialog';
import { useAppStore } from '../common/stores/app';
import { useGuideStore } from '../common/stores/guide';
import { useHistoryStore } from '../common/stores/history';
import { activeProfile, useProfileStore } from '../common/stores/profiles';
import { BucketDialog, type BucketDialogRequest } from './BucketDialog';
import { parseDirectLocation, recentPathOf } from './directAccess';

const SUBMIT_PAUSE_MS = 500;
const RECENT_PATH_CHIPS = 3;

const RULE_ITEMS = [
  {
    numeral: '3',
    title: msg('copies of your data'),
    text: msg('The original, a backup in object storage, and a second copy somewhere else.'),
    means: msg('A backup job to object storage, plus a job that copies it on'),
  },
  {
    numeral: '2',
    title: msg('kinds of storage'),
    text: msg('Different media, so a single failure cannot take every copy.'),
    means: msg('Folders, USB, NAS · SFTP, SMB, WebDAV, FTPS · OneDrive, Google Drive'),
  },
  {
    numeral: '1',
    title: msg('copy off-site'),
    text: msg('Object storage keeps a copy away from your office. Versioning and Object Lock on the bucket guard it.'),
    means: msg('Ambrel Object Storage or another S3-compatible service'),
  },
];

const FEATURES: Array<{ title: string; text: string; link?: { label: string; route: string } }> = [
  {
    title: msg('Browse and find'),
    text: msg('Buckets and folders, search in a folder or across everything below it, favourites and recent places.'),
    link: { label: msg('Open Favorites'), route: '/favorites' },
  },
  {
    title: msg('Upload and download'),
    text: msg(
      'Files, whole folders and web links. Large files go up in parts, resume after a restart and never overwrite a file on the bucket unless you confirm it.',
    ),
    link: { label: msg('Open Uploads'), route: '/uploads' },
  },
  {
    title: msg('Right-click upload'),
    text: msg('Upload from the right-click menu of Finder, Explorer, GNOME Files or Dolphin, without opening the app.'),
  },
  {
    title: msg('Preview and edit'),
    text: msg('Images, video, audio, PDF and text open in the app. Text files can be edited, and a change by someone else is never overwritten.'),
  },
  { title: msg('Share and control'), text: msg('Links that expire, public URLs, permissions, metadata and version history.') },
  {
    title: msg('Copy between profiles'),
    text: msg('Copy files and folders from one profile to another. Files already at the destination are left alone.'),
  },
  {
    title: msg('Sync and backup'),
    text: msg(
      'Scheduled, one-way jobs between object storage and folders, USB drives, NAS, SFTP, SMB, WebDAV, FTPS, OneDrive, SharePoint and Google Drive.',
    ),
    link: { label: msg('Open Backup'), route: '/sync' },
  },
];

function Section({ label, title, children, part }: { label?: string; title: string; children: React.ReactNode; part?: string }) {
  return (
    <Paper variant="outlined" sx={{ p: 3 }} {...(part ? { 'data-subcomponent': part } : {})}>
      {label ? (
        <Typography variant="overline" color="text.secondary">
          {label}
        </Typography>
      ) : null}
      <Typography variant="h6" sx={{ fontFamily: HEADLINE_FONT, fontWeight: 800, mb: 1 }}>
        {title}
      </Typography>
      {children}
    </Paper>
  );
}

function DirectAccess() {
  const t = useT();
  const navigate = useNavigate();
  const profileId = useProfileStore((s) => s.activeProfileId);
  const entries = useHistoryStore((s) => s.recentPathEntries);
  const [text, setText] = useState('');
  const lastSubmit = useRef(0);
  const recent = entries.filter((e) => (e.profileId ?? null) === profileId).slice(0, RECENT_PATH_CHIPS);

  const submit = (typed: string) => {
    const value = typed.trim();
    if (!value) {
      toast.error(t('Enter S3 URI'), t('Please enter a valid S3 URI.'));
      return;
    }
    const location = parseDirectLocation(value);
    if (!location) {
      toast.error(t('Invalid S3 URI'), t('Path must start with s3://bucket-name/'));
      return;
    }
    if (Date.now() - lastSubmit.current < SUBMIT_PAUSE_MS) return;
    lastSubmit.current = Date.now();
    const state = useProfileStore.getState();
    const region =
      location.region ?? useAppStore.getState().discoveredRegions[location.bucket] ?? activeProfile(state)?.region ?? DEFAULT_REGION;
    useHistoryStore.getState().addPath(recentPathOf(location), state.activeProfileId);
    void navigate(bucketRoute(location.bucket, region, location.prefix));
  };

  return (
    <Section title={t('Direct access')} part="HomeStart">
      <Box sx={{ display: 'flex', gap: 1, flexWrap: 'wrap' }}>
        <TextField
          size="small"
          placeholder="s3://bucket/prefix/"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') submit(text);
          }}
          slotProps={{ htmlInput: { 'aria-label': t('Direct access') } }}
          sx={{ flex: 1, minWidth: 260 }}
        />
        <Button variant="contained" onClick={() => submit(text)}>
          {t('Go')}
        </Button>
        <Button variant="outlined" onClick={() => void navigate('/?view=discovery')}>
          {t('List All Buckets')}
        </Button>
      </Box>
      {recent.length ? (
        <Box sx={{ mt: 2, display: 'flex', alignItems: 'center', gap: 1, flexWrap: 'wrap' }}>
          <Typography variant="body2" color="text.secondary">
            {t('Recent paths')}
          </Typography>
          {recent.map((entry) => (
            <Chip key={entry.path} label={entry.path} size="small" onClick={() => submit(entry.path)} />
          ))}
        </Box>
      ) : null}
    </Section>
  );
}

function ConnectBlock() {
  const t = useT();
  const navigate = useNavigate();
  const showProfileDialog = useProfileDialogStore((s) => s.show);
  return (
    <Section title={t('Connect to Ambrel Object Storage')} part="HomeStart">
      <Typography sx={{ mb: 2 }}>
        {t('Add a profile with the access key and secret key issued by Ambrel Cloud. Other S3-compatible services work too.')}
      </Typography>
      <Box sx={{ display: 'flex', gap: 1, flexWrap: 'wrap', mb: 2 }}>
        <Button variant="contained" onClick={() => showProfileDialog()}>
          {t('Connect with S3 keys')}
        </Button>
        <Button
          variant="outlined"
          onClick={() => {
            useGuideStore.getState().setSection('connect');
            void navigate('/guide');
          }}
        >
          {t('Read the user guide')}
        </Button>
      </Box>
      <Typography variant="body2" color="text.secondary">
        {t('Backups to a folder, a USB drive or a server need no account.')}{' '}
        <Link component="button" onClick={() => void navigate('/sync')}>
          {t('Create a backup plan')}
        </Link>
      </Typography>
    </Section>
  );
}

type BackupOverview =
  | { state: 'loading' }
  | { state: 'unavailable' }
  | { state: 'error'; error: string }
  | { state: 'ready'; plans: SyncJob[]; protection: ReadonlyMap<string, BucketProtection> };

const ATTENTION_TAGS: Record<Attention, string> = {
  blocked: msg('Stopped for review'),
  failed: msg('Last run failed'),
  overdue: msg('Overdue'),
};
const ATTENTION_SHOWN = 3;

function BackupFigures(props: { plans: SyncJob[]; protection: ReadonlyMap<string, BucketProtection>; now: number; onOpen(): void }) {
  const t = useT();
  const summary = backupSummary(props.plans, props.protection, props.now);
  const rows: Array<[string, number]> = [
    [t('Backed up recently'), summary.current],
    [t('Second copy elsewhere'), summary.secondCopy],
    [t('Old versions kept'), summary.versioned],
    [t('Object Lock'), summary.locked],
  ];
  const total = summary.sources;
  return (
    <Box>
      <Typography sx={{ fontWeight: 600 }}>
        {total} {t(counted(total, 'source backed up', 'sources backed up'))}
      </Typography>
      <Typography color="text.secondary" sx={{ mb: 1.5 }}>
        {t('Last backup {when}', { when: pastTime(summary.lastBackupAt, props.now) })}
      </Typography>
      {rows.map(([label, done]) => (
        <Box key={label} sx={{ mb: 1 }}>
          <Box sx={{ display: 'flex', justifyContent: 'space-between' }}>
            <Typography variant="body2">{label}</Typography>
            <Typography variant="body2" color="text.secondary">
              {t('{done} of {total}', { done, total })}
            </Typography>
          </Box>
          <LinearProgress variant="determinate" value={total ? (done / total) * 100 : 0} aria-label={label} />
        </Box>
      ))}
      {summary.unchecked > 0 ? (
        <Typography variant="body2" color="text.secondary" sx={{ mb: 1 }}>
          {t('Bucket settings for {count} of {total} could not be read yet.', { count: summary.unchecked, total })}
        </Typography>
      ) : null}
      {summary.attention.length ? (
        <Box sx={{ mb: 1 }}>
          <Typography sx={{ fontWeight: 600 }}>{t('Needs attention')}</Typography>
          {summary.attention.slice(0, ATTENTION_SHOWN).map(({ plan, reason }) => (
            <Box key={plan.id} sx={{ display: 'flex', gap: 1, alignItems: 'center', mt: 0.5 }}>
              <Link component="button" onClick={props.onOpen} sx={{ wordBreak: 'break-word' }}>
                {plan.spec.name}
              </Link>
              <Chip size="small" color={reason === 'overdue' ? 'warning' : 'error'} label={t(ATTENTION_TAGS[reason])} />
            </Box>
          ))}
          {summary.attention.length > ATTENTION_SHOWN ? (
            <Typography variant="body2" color="text.secondary">
              {t('and {count} more', { count: summary.attention.length - ATTENTION_SHOWN })}
            </Typography>
          ) : null}
        </Box>
      ) : null}
      <Button onClick={props.onOpen}>{t('Open Backup & recovery')}</Button>
    </Box>
  );
}

function BackupStatus() {
  const t = useT();
  const navigate = useNavigate();
  const [overview, setOverview] = useState<BackupOverview>(() => (isDesktopApp() ? { state: 'loading' } : { state: 'unavailable' }));
  const now = useNowSeconds();

  useEffect(() => {
    if (!isDesktopApp()) return;
    let newest = 0;
    // Answers are kept while the page is shown; a failed look-up is asked again at the next load.
    const known = new Map<string, BucketProtection>();
    const load = async () => {
      const number = ++newest;
      try {
        const plans = await syncJobsApi.listJobs();
        const buckets = new Map<string, { profileId: string; bucket: string }>();
        for (const plan of plans)
          for (const target of plan.spec.targets)
            if (target.destination.kind === 'storage')
              buckets.set(protectionKey(target.destination.profile_id, target.destination.bucket), {
                profileId: target.destination.profile_id,
                bucket: target.destination.bucket,
              });
        await Promise.all(
          [...buckets].map(async ([key, { profileId, bucket }]) => {
            try {
              known.set(key, await syncJobsApi.bucketProtection(profileId, bucket));
            } catch {
              known.delete(key);
            }
          }),
        );
        if (number === newest) setOverview({ state: 'ready', plans, protection: new Map(known) });
      } catch (failure) {
        if (number === newest) setOverview({ state: 'error', error: errorText(failure) });
      }
    };
    void load();
    const stop = listen(SYNC_CHANGED_EVENT, () => void load());
    return () => {
      newest += 1;
      stop();
    };
  }, []);

  const open = () => void navigate('/sync');
  let body;
  if (overview.state === 'unavailable')
    body = (
      <>
        <Typography sx={{ fontWeight: 600 }}>{t('Available in the desktop app')}</Typography>
        <Typography color="text.secondary">
          {t('Backup jobs run in the Ambervault desktop app. Their status appears here when you open it there.')}
        </Typography>
      </>
    );
  else if (overview.state === 'loading')
    body = (
      <Box aria-label={t('Loading backup status')}>
        <Skeleton width="60%" />
        <Skeleton width="40%" />
      </Box>
    );
  else if (overview.state === 'error')
    body = (
      <>
        <Typography sx={{ fontWeight: 600 }}>{t('Backup status could not be read')}</Typography>
        <Typography color="text.secondary" sx={{ wordBreak: 'break-word', mb: 1 }}>
          {overview.error}
        </Typography>
        <Button onClick={open}>{t('Open Backup & recovery')}</Button>
      </>
    );
  else if (overview.plans.length === 0)
    body = (
      <>
        <Typography sx={{ fontWeight: 600 }}>{t('No backups yet')}</Typography>
        <Typography color="text.secondary" sx={{ mb: 1 }}>
          {t(
            'Add a job that copies a folder, drive, server or cloud to object storage. Then add a second job that copies that folder from object storage somewhere else to complete 3-2-1.',
          )}
        </Typography>
        <Button variant="contained" onClick={open}>
          {t('Set up a backup')}
        </Button>
      </>
    );
  else body = <BackupFigures plans={overview.plans} protection={overview.protection} now={now} onOpen={open} />;
  return (
    <Section title={t('Your backups')} part="BackupStatus">
      {body}
    </Section>
  );
}

function Dashboard() {
  const t = useT();
  const navigate = useNavigate();
  const profile = useProfileStore(activeProfile);
  return (
    <Box sx={{ p: 3, display: 'flex', flexDirection: 'column', gap: 2, maxWidth: 1100 }} data-component="Dashboard">
      <Box>
        <Typography variant="overline" color="text.secondary">
          {profile ? `${APP_DISPLAY_NAME} · ${profile.name}` : APP_DISPLAY_NAME}
        </Typography>
        <Typography variant="h4" sx={{ fontFamily: HEADLINE_FONT, fontWeight: 800 }}>
          {t('Store, share and back up your data in object storage')}
        </Typography>
        <Typography color="text.secondary">
          {t(
            'One app for your files on Ambrel Object Storage or another S3-compatible service, and for scheduled, verified backups that follow the 3-2-1 rule.',
          )}
        </Typography>
      </Box>
      {profile ? <DirectAccess /> : <ConnectBlock />}
      <Section label={t('Backup rule')} title={t('3-2-1 backup, built in')} part="BackupRule">
        <Typography color="text.secondary" sx={{ mb: 2 }}>
          {t(
            'Every run is checked for ransomware before it writes and verified after. Missed runs catch up, and a folder can be restored as it was at an earlier time.',
          )}
        </Typography>
        <Box sx={{ display: 'grid', gridTemplateColumns: { xs: '1fr', md: 'repeat(3, 1fr)' }, gap: 2 }}>
          {RULE_ITEMS.map((item) => (
            <Box key={item.numeral}>
              <Typography sx={{ fontFamily: HEADLINE_FONT, fontWeight: 800, fontSize: 36, lineHeight: 1 }}>{item.numeral}</Typography>
              <Typography sx={{ fontWeight: 700 }}>{t(item.title)}</Typography>
              <Typography variant="body2">{t(item.text)}</Typography>
              <Typography variant="caption" color="text.secondary">
                {t(item.means)}
              </Typography>
            </Box>
          ))}
        </Box>
      </Section>
      <BackupStatus />
      <Section label={t('In the app')} title={t('Everything Ambervault does')}>
        <Box sx={{ display: 'grid', gridTemplateColumns: { xs: '1fr', md: 'repeat(2, 1fr)' }, gap: 2 }}>
          {FEATURES.map((feature) => (
            <Box key={feature.title}>
              <Typography sx={{ fontWeight: 700 }}>{t(feature.title)}</Typography>
              <Typography variant="body2" color="text.secondary">
                {t(feature.text)}
              </Typography>
              {feature.link ? (
                <Link component="button" onClick={() => void navigate(feature.link?.route ?? '/')}>
                  {t(feature.link.label)}
                </Link>
              ) : null}
            </Box>
          ))}
        </Box>
      </Section>
    </Box>
  );
}

function AllBuckets() {
  const t = useT();
  const language = useLanguage();
  const navigate = useNavigate();
  const profile = useProfileStore(activeProfile);
  const profileId = profile?.id ?? null;
  const { buckets, isLoading, error, refresh } = useBuckets({ enabled: true });
  const [filter, setFilter] = useState('');
  const [dialog, setDialog] = useState<BucketDialogRequest | null>(null);
  const [menu, setMenu] = useState<{ anchor: HTMLElement; bucket: string; region: string; profileId: string } | null>(null);

  useEffect(() => {
    if (error) toast.error(t('Failed to load buckets'), error);
  }, [error, t]);

  // The dialog and the menu belong to the profile that was active when they opened.
  useEffect(() => {
    if (dialog && dialog.profileId !== profileId) setDialog(null);
    if (menu && menu.profileId !== profileId) setMenu(null);
  }, [profileId, dialog, menu]);

  const openFromMenu = (kind: 'policy' | 'delete') => {
    if (menu) setDialog({ kind, profileId: menu.profileId, bucket: menu.bucket, region: menu.region });
    setMenu(null);
  };

  const needle = filter.toLowerCase();
  const shown = useMemo(
    () => buckets.filter((b) => b.name.toLowerCase().includes(needle) || (b.region ?? '').toLowerCase().includes(needle)),
    [buckets, needle],
  );

  return (
    <Box sx={{ p: 3 }} data-component="AllBuckets">
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, mb: 2, flexWrap: 'wrap' }}>
        <IconButton aria-label={t('Back')} onClick={() => void navigate('/')}>
          <ArrowBackIcon />
        </IconButton>
        <Box sx={{ flex: 1 }}>
          <Typography variant="h5" sx={{ fontWeight: 700 }}>
            {t('All Buckets')}
          </Typography>
          <Typography color="text.secondary">
            {`${profile?.name ?? ''} • ${t(counted(buckets.length, '{count} bucket', '{count} buckets'), { count: buckets.length })}`}
          </Typography>
        </Box>
        <Button variant="contained" disabled={!profileId} onClick={() => profileId && setDialog({ kind: 'create', profileId, region: profile?.region || DEFAULT_REGION })}>
          {t('Create bucket')}
        </Button>
        <TextField size="small" placeholder={t('Search buckets...')} value={filter} onChange={(e) => setFilter(e.target.value)} slotProps={{ htmlInput: { 'aria-label': t('Search buckets...') } }} />
        <IconButton aria-label={t('Refresh bucket list')} disabled={isLoading} onClick={() => void refresh()}>
          <RefreshIcon sx={isLoading ? { animation: 'spin 1s linear infinite', '@keyframes spin': { to: { transform: 'rotate(360deg)' } } } : undefined} />
        </IconButton>
      </Box>
      <HeadedTable
        framed
        label={t('buckets table')}
        columns={[t('Bucket Name'), t('Region'), t('Created'), t('Total Size'), { title: t('Actions'), align: 'right' }]}
      >
        {isLoading
          ? [0, 1, 2, 3, 4].map((n) => (
              <TableRow key={n}>
                <TableCell colSpan={5}>
                  <Skeleton />
                </TableCell>
              </TableRow>
            ))
          : shown.map((bucket) => (
              <TableRow key={bucket.name} hover sx={{ cursor: 'pointer' }} onClick={() => void navigate(bucketRoute(bucket.name, bucket.region || DEFAULT_REGION))}>
                <TableCell sx={{ fontWeight: 600 }}>{bucket.name}</TableCell>
                <TableCell>{regionLabel(bucket.region, profile)}</TableCell>
                <TableCell>{formatDate(bucket.creation_date, language)}</TableCell>
                <TableCell>{bucket.total_size_formatted ?? '—'}</TableCell>
                <TableCell align="right">
                  <IconButton
                    size="small"
                    aria-label={t('Manage {name}', { name: bucket.name })}
                    onClick={(event) => {
                      event.stopPropagation();
                      if (profileId) setMenu({ anchor: event.currentTarget, bucket: bucket.name, region: bucket.region, profileId });
                    }}
                  >
                    <MoreVertIcon fontSize="small" />
                  </IconButton>
                </TableCell>
              </TableRow>
            ))}
      </HeadedTable>
      {!isLoading && shown.length === 0 ? (
        <Box sx={{ p: 4, textAlign: 'center' }}>
          <Typography sx={{ mb: 1 }}>{filter ? t('No buckets match your search') : t('No Buckets Found')}</Typography>
          <Button onClick={() => void refresh()}>{t('Refresh List')}</Button>
        </Box>
      ) : null}
      <Menu anchorEl={menu?.anchor ?? null} open={menu !== null} onClose={() => setMenu(null)}>
        <MenuItem onClick={() => openFromMenu('policy')}>{t('Edit bucket policy')}</MenuItem>
        <MenuItem onClick={() => openFromMenu('delete')}>{t('Delete bucket')}</MenuItem>
      </Menu>
      {dialog ? <BucketDialog request={dialog} onClose={() => setDialog(null)} /> : null}
    </Box>
  );
}

export function HomePage() {
  const t = useT();
  const [params] = useSearchParams();
  const hasProfiles = useProfileStore((s) => s.profiles.length > 0);
  const activeId = useProfileStore((s) => s.activeProfileId);
  if (hasProfiles && !activeId)
    return (
      <Box sx={{ p: 4 }}>
        <Typography variant="h5" sx={{ fontWeight: 700 }}>
          {t('No Profile Selected')}
        </Typography>
        <Typography color="text.secondary">
          {t('Select an existing profile from the top bar or create a new one to start browsing your S3 buckets.')}
        </Typography>
      </Box>
    );
  if (activeId && params.get('view') === 'discovery') return <AllBuckets />;
  return <Dashboard />;
}
