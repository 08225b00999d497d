import StorageIcon from '@mui/icons-material/Storage';
import SwapVertIcon from '@mui/icons-material/SwapVert';
import { Box, Tooltip, Typography, useMediaQuery } from '@mui/material';
import { memo, useEffect, useState, type ReactNode } from 'react';
import { useLocation } from 'react-router';
import { organizationName, useAmbrelStore } from '../common/cloudAccount/store';
import { useBuckets } from '../common/useBuckets';
import { counted, msg, useT } from '../i18n/translate';
import { useAppStore } from '../common/stores/app';
import { activeProfile, useProfileStore } from '../common/stores/profiles';
import { formatTransferSpeed } from '../common/format';
import { isActive } from '../common/transferStatus';
import { totalTransferSpeed } from '../transfers/format';
import { useTransferStore } from '../common/stores/transfers';
import { APP_DISPLAY_NAME, regionLabel, STATUS_BAR_HEIGHT } from '../common/constants';
import { hostValueText, useHostValue } from '../common/hostInfo';

const ICON = { fontSize: 14, verticalAlign: 'text-bottom' };

/** How old the cached bucket list is, as a text key with its values. */
export function cacheAgeText(ageMs: number): [string, Record<string, number>?] {
  if (ageMs < 60_000) return [msg('just now')];
  if (ageMs < 3_600_000) return [msg('{minutes}m ago'), { minutes: Math.floor(ageMs / 60_000) }];
  return [msg('{hours}h ago'), { hours: Math.floor(ageMs / 3_600_000) }];
}

function Part({ children, tip }: { children: ReactNode; tip?: string }) {
  const text = (
    <Typography component="span" variant="caption" sx={{ whiteSpace: 'nowrap' }}>
      {children}
    </Typography>
  );
  return tip ? <Tooltip title={tip}>{text}</Tooltip> : text;
}

function useTick(ms: number): void {
  const [, setTick] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setTick((n) => n + 1), ms);
    return () => clearInterval(timer);
  }, [ms]);
}

function ProfilePart() {
  const t = useT();
  const location = useLocation();
  const profile = useProfileStore(activeProfile);
  const signedIn = useAmbrelStore((s) => s.status === 'signedIn');
  const organization = useAmbrelStore((s) => organizationName(s.claims));
  const discovered = useAppStore((s) => s.discoveredRegions);
  if (signedIn && !profile) return <Part>{[t('Ambrel account'), organization].filter(Boolean).join(' · ')}</Part>;
  const bucket = location.pathname === '/bucket' ? new URLSearchParams(location.search).get('name') : null;
  const found = bucket ? discovered[bucket] : undefined;
  let region: ReactNode = profile ? regionLabel(profile.region, profile) || t('N/A') : t('N/A');
  if (bucket && found) {
    const label = regionLabel(found, profile);
    region =
      found !== profile?.region ? (
        <Tooltip title={t('Auto-discovered for {bucket}', { bucket })}>
          <Box component="span" sx={{ color: 'warning.main', fontWeight: 600 }}>
            {label}
          </Box>
        </Tooltip>
      ) : (
        label
      );
  }
  return (
    <Part>
      {profile ? profile.name : t('No Profile')} · {region}
    </Part>
  );
}

function BucketParts() {
  const t = useT();
  useTick(30_000);
  const hasProfile = useProfileStore((s) => s.activeProfileId !== null);
  const { buckets, isLoading, isCached, cacheAge } = useBuckets({ enabled: hasProfile });
  if (!hasProfile) return null;
  const [ageKey, ageValues] = cacheAgeText(cacheAge ?? 0);
  const state = isLoading ? t('Loading...') : isCached ? t('Cached {age}', { age: t(ageKey, ageValues) }) : t('● Live');
  const count = buckets.length;
  return (
    <>
      <Part tip={t('S3 API calls incur charges. Cache auto-refreshes after uploads/deletes within the app.')}>{t('API costs apply')}</Part>
      <Part tip={t('Bucket list is cached to reduce API calls. Click refresh to update.')}>{state}</Part>
      <Part tip={count === 1 ? t('1 Bucket Found') : t('{count} Buckets Found', { count })}><StorageIcon sx={ICON} /> {count}</Part>
    </>
  );
}

function TransferParts() {
  const t = useT();
  const wide = useMediaQuery('(min-width:1100px)');
  const jobs = useTransferStore((s) => s.jobs);
  const active = jobs.filter((job) => isActive(job.status));
  const count = active.length;
  const speeds = (['Upload', 'Download'] as const)
    .filter((type) => active.some((job) => job.transfer_type === type))
    .map((type) =>
      type === 'Upload'
        ? t('Upload: {speed}', { speed: formatTransferSpeed(totalTransferSpeed(active, type)) })
        : t('Download: {speed}', { speed: formatTransferSpeed(totalTransferSpeed(active, type)) }),
    );
  return (
    <>
      <Part tip={t(counted(count, '1 Active Transfer', '{count} Active Transfers'), { count })}><SwapVertIcon sx={ICON} /> {count}</Part>
      {wide && speeds.length ? <Part>{speeds.join(' · ')}</Part> : null}
    </>
  );
}

export const StatusBar = memo(function StatusBar() {
  const version = useHostValue('appVersion');
  const signedIn = useAmbrelStore((s) => s.status === 'signedIn');
  const noProfiles = useProfileStore((s) => s.profiles.length === 0);
  const onlyAccount = signedIn && noProfiles;
  return (
    <Box
      component="footer"
      data-component="StatusBar"
      sx={{
        position: 'fixed',
        left: 0,
        right: 0,
        bottom: 0,
        height: STATUS_BAR_HEIGHT,
        display: 'flex',
        alignItems: 'center',
        gap: 2,
        px: 1.5,
        borderTop: 1,
        borderColor: 'divider',
        bgcolor: 'background.paper',
        zIndex: (theme) => theme.zIndex.drawer + 1,
        color: 'text.secondary',
        overflow: 'hidden',
      }}
    >
      <ProfilePart />
      {onlyAccount ? null : <BucketParts />}
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 2 }} data-subcomponent="TransferStatus">
        <TransferParts />
      </Box>
      <Box sx={{ flex: 1 }} />
      <Part>
        {APP_DISPLAY_NAME} v{hostValueText(version, 'web', 'dev')}
      </Part>
    </Box>
  );
});
