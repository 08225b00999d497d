import BackupIcon from '@mui/icons-material/Backup';
import FolderSpecialIcon from '@mui/icons-material/FolderSpecial';
import HistoryIcon from '@mui/icons-material/History';
import HomeIcon from '@mui/icons-material/Home';
import InfoOutlinedIcon from '@mui/icons-material/InfoOutlined';
import KeyIcon from '@mui/icons-material/Key';
import MenuBookIcon from '@mui/icons-material/MenuBook';
import SettingsIcon from '@mui/icons-material/Settings';
import StarIcon from '@mui/icons-material/Star';
import StarBorderIcon from '@mui/icons-material/StarBorder';
import StorageIcon from '@mui/icons-material/Storage';
import SwapVertIcon from '@mui/icons-material/SwapVert';
import TourIcon from '@mui/icons-material/Tour';
import TuneIcon from '@mui/icons-material/Tune';
import ExpandLessIcon from '@mui/icons-material/ExpandLess';
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import {
  Box,
  Button,
  IconButton,
  List,
  ListItemButton,
  ListItemIcon,
  ListItemText,
  ListSubheader,
  Skeleton,
  Tooltip,
  Typography,
} from '@mui/material';
import { memo, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useAmbrelStore } from '../common/cloudAccount/store';
import { useBuckets } from '../common/useBuckets';
import { msg, useT } from '../i18n/translate';
import { useHistoryStore } from '../common/stores/history';
import { readPlainObject, writePlainObject } from '../base/browserStorage';
import { useProfileStore } from '../common/stores/profiles';
import { PAGES_WITHOUT_PROFILE } from '../common/constants';
import { useShownMode } from './TopBar';
import { useProfileDialogStore } from '../common/profileDialog';
import { CloudNavigation } from '../cloud/FramePieces';
import { useTourStore } from '../tour/store';
import { OVERVIEW_TOUR } from '../tour/tours';
import { S3_CONFIG_LABEL } from '../common/navLabels';

export const SIDEBAR_WIDTH = 260;
const COLLAPSED_KEY = 'avt.sidebar.collapsed';

function useCollapsed(section: string): [boolean, () => void] {
  const [collapsed, setCollapsed] = useState(() => readPlainObject(COLLAPSED_KEY)[section] === true);
  const toggle = () => {
    const next = !collapsed;
    const stored = readPlainObject(COLLAPSED_KEY);
    if (next) stored[section] = true;
    else delete stored[section];
    writePlainObject(COLLAPSED_KEY, stored);
    setCollapsed(next);
  };
  return [collapsed, toggle];
}

function NavItem(props: { icon: ReactNode; label: string; selected?: boolean; disabled?: boolean; onClick(): void }) {
  return (
    <ListItemButton dense selected={props.selected} disabled={props.disabled} onClick={props.onClick} sx={{ borderRadius: 1.5, mx: 1 }}>
      <ListItemIcon sx={{ minWidth: 32 }}>{props.icon}</ListItemIcon>
      <ListItemText primary={props.label} />
    </ListItemButton>
  );
}

function BucketSection({ title }: { title: string }) {
  const t = useT();
  const navigate = useNavigate();
  const activeProfileId = useProfileStore((s) => s.activeProfileId);
  const { buckets, isLoading, fetchBuckets } = useBuckets({ enabled: activeProfileId !== null });
  const favorites = useHistoryStore((s) => s.favorites);
  const addFavorite = useHistoryStore((s) => s.addFavorite);
  const removeFavorite = useHistoryStore((s) => s.removeFavorite);
  const [collapsed, toggle] = useCollapsed('s3');
  const heading = t(title, { count: buckets.length });

  return (
    <Box sx={{ mt: 1, opacity: activeProfileId ? 1 : 0.6 }} data-subcomponent="BucketList">
      <ListSubheader
        component="div"
        sx={{ display: 'flex', alignItems: 'center', bgcolor: 'transparent', lineHeight: '32px' }}
      >
        <Box sx={{ flex: 1 }}>{heading}</Box>
        <IconButton size="small" aria-label={collapsed ? t('Show {name}', { name: heading }) : t('Hide {name}', { name: heading })} onClick={toggle}>
          {collapsed ? <ExpandMoreIcon fontSize="small" /> : <ExpandLessIcon fontSize="small" />}
        </IconButton>
      </ListSubheader>
      {collapsed ? null : !activeProfileId ? (
        <Typography variant="body2" color="text.secondary" sx={{ px: 2 }}>
          {t('Select a profile to view buckets')}
        </Typography>
      ) : isLoading ? (
        [0, 1, 2].map((n) => <Skeleton key={n} height={28} sx={{ mx: 2 }} />)
      ) : buckets.length === 0 ? (
        <Box sx={{ px: 2 }}>
          <Typography variant="body2" color="text.secondary">
            {t('No buckets found')}
          </Typography>
          <Button size="small" onClick={() => void fetchBuckets(true)}>
            {t('Explore')}
          </Button>
        </Box>
      ) : (
        <List dense disablePadding>
          {buckets.map((bucket) => {
            const region = bucket.region || 'us-east-1';
            const starred = favorites.some((f) => f.key === '' && f.bucket === bucket.name && f.profileId === activeProfileId);
            return (
              <ListItemButton
                key={bucket.name}
                sx={{ borderRadius: 1.5, mx: 1, pr: 0.5 }}
                onClick={() => void navigate(`/bucket?${new URLSearchParams({ name: bucket.name, region }).toString()}`)}
              >
                <ListItemIcon sx={{ minWidth: 32 }}>
                  <StorageIcon fontSize="small" />
                </ListItemIcon>
                <ListItemText primary={bucket.name} slotProps={{ primary: { noWrap: true } }} />
                <Tooltip title={starred ? t('Remove from Favorites') : t('Add bucket root to Favorites')}>
                  <IconButton
                    size="small"
                    aria-label={
                      starred
                        ? t('Remove {name} from Favorites', { name: bucket.name })
                        : t('Add {name} to Favorites', { name: bucket.name })
                    }
                    onClick={(event) => {
                      event.stopPropagation();
                      if (starred) removeFavorite('', bucket.name, activeProfileId);
                      else
                        addFavorite({ key: '', name: bucket.name, bucket: bucket.name, region, profileId: activeProfileId, isFolder: true });
                    }}
                  >
                    {starred ? <StarIcon fontSize="small" color="warning" /> : <StarBorderIcon fontSize="small" />}
                  </IconButton>
                </Tooltip>
              </ListItemButton>
            );
          })}
        </List>
      )}
    </Box>
  );
}

export const Sidebar = memo(function Sidebar({ onNavigate, onAbout, onGuide }: { onNavigate(): void; onAbout(): void; onGuide(): void }) {
  const t = useT();
  const navigate = useNavigate();
  const location = useLocation();
  const mode = useShownMode();
  const signedIn = useAmbrelStore((s) => s.status === 'signedIn');
  const hasProfiles = useProfileStore((s) => s.profiles.length > 0);
  const activeProfileId = useProfileStore((s) => s.activeProfileId);
  const showDialog = useProfileDialogStore((s) => s.show);
  const [cloudCollapsed, toggleCloud] = useCollapsed('ambrel');
  const go = (route: string) => {
    void navigate(route);
    onNavigate();
  };
  const query = new URLSearchParams(location.search);
  const needsProfile = (route: string) => !hasProfiles && !PAGES_WITHOUT_PROFILE.includes(route);
  const item = (route: string, label: string, icon: ReactNode, selected: boolean) => {
    const disabled = needsProfile(route);
    const button = <NavItem icon={icon} label={t(label)} selected={selected} disabled={disabled} onClick={() => go(route)} />;
    return disabled ? (
      <Tooltip key={route} title={t('Create a profile first')} placement="right">
        <span>{button}</span>
      </Tooltip>
    ) : (
      <Box key={route}>{button}</Box>
    );
  };

  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', height: '100%', overflow: 'hidden' }} data-component="Sidebar">
      <Box sx={{ flex: 1, overflowY: 'auto', py: 1 }} data-subcomponent="SidebarNav">
        {signedIn ? (
          mode === 'account' ? (
            <CloudNavigation onNavigate={onNavigate} collapsed={cloudCollapsed} onToggle={toggleCloud} />
          ) : activeProfileId ? (
            <BucketSection title={msg('S3 buckets ({count})')} />
          ) : null
        ) : (
          <>
            <List dense disablePadding>
              {item('/', msg('Home'), <HomeIcon fontSize="small" />, location.pathname === '/' && !query.get('view'))}
              {item('/recent', msg('Recent'), <HistoryIcon fontSize="small" />, location.pathname === '/recent')}
              {item('/favorites', msg('Favorites'), <FolderSpecialIcon fontSize="small" />, location.pathname === '/favorites')}
            </List>
            <BucketSection title={msg('Buckets ({count})')} />
          </>
        )}
      </Box>
      {mode !== 'account' ? (
        <List dense subheader={<ListSubheader sx={{ bgcolor: 'transparent', lineHeight: '28px' }}>{t(S3_CONFIG_LABEL)}</ListSubheader>}>
          <NavItem
            icon={<KeyIcon fontSize="small" />}
            label={t('Connect with S3 keys')}
            onClick={() => {
              go('/');
              if (!hasProfiles) showDialog();
            }}
          />
          <NavItem icon={<BackupIcon fontSize="small" />} label={t('Backup & sync')} selected={location.pathname === '/sync'} onClick={() => go('/sync')} />
          <NavItem
            icon={<SwapVertIcon fontSize="small" />}
            label={t('Transfer queue')}
            selected={location.pathname === '/downloads' || location.pathname === '/uploads'}
            onClick={() => go('/downloads')}
          />
          <NavItem
            icon={<TuneIcon fontSize="small" />}
            label={t('Advanced settings')}
            selected={location.pathname === '/settings' && query.get('view') === 'advanced'}
            onClick={() => go('/settings?view=advanced')}
          />
        </List>
      ) : null}
      <Box sx={{ display: 'flex', justifyContent: 'space-around', borderTop: 1, borderColor: 'divider', py: 0.5 }} data-subcomponent="SidebarFooter">
        <Tooltip title={t('Guided tour')}>
          <IconButton size="small" aria-label={t('Guided tour')} onClick={() => useTourStore.getState().start(OVERVIEW_TOUR.id)}>
            <TourIcon fontSize="small" />
          </IconButton>
        </Tooltip>
        <Tooltip title={t('User guide')}>
          <IconButton size="small" aria-label={t('User guide')} onClick={onGuide}>
            <MenuBookIcon fontSize="small" />
          </IconButton>
        </Tooltip>
        <Tooltip title={t('Settings')}>
          <IconButton size="small" aria-label={t('Settings')} onClick={() => go('/settings')}>
            <SettingsIcon fontSize="small" />
          </IconButton>
        </Tooltip>
        <Tooltip title={t('About')}>
          <IconButton size="small" aria-label={t('About')} onClick={onAbout}>
            <InfoOutlinedIcon fontSize="small" />
          </IconButton>
        </Tooltip>
      </Box>
    </Box>
  );
});
