/** The recent items and the favourites of the active profile. */
import DeleteSweepIcon from '@mui/icons-material/DeleteSweep';
import FolderIcon from '@mui/icons-material/Folder';
import InsertDriveFileIcon from '@mui/icons-material/InsertDriveFile';
import StarIcon from '@mui/icons-material/Star';
import StorageIcon from '@mui/icons-material/Storage';
import { Box, Button, IconButton, List, ListItemButton, ListItemIcon, ListItemText, Paper, Tooltip, Typography } from '@mui/material';
import { useMemo, useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { counted, useLanguage, useT } from '../i18n/translate';
import { formatDate } from '../common/formatDate';
import { useAppStore } from '../common/stores/app';
import { useHistoryStore, type HistoryItem, type RecentItem } from '../common/stores/history';
import { activeProfile, useProfileStore } from '../common/stores/profiles';
import { ageOf, historyItemRoute } from './directAccess';

function useOpenHistoryItem(): (item: HistoryItem) => void {
  const navigate = useNavigate();
  const profileRegion = useProfileStore((s) => activeProfile(s)?.region ?? null);
  return (item) => {
    const region = item.region || useAppStore.getState().discoveredRegions[item.bucket] || profileRegion;
    void navigate(historyItemRoute(item, region || null));
  };
}

function PageFrame(props: { title: string; subtitle: string; onClear?: () => void; children: ReactNode }) {
  const t = useT();
  return (
    <Box sx={{ p: 3, maxWidth: 960 }}>
      <Box sx={{ display: 'flex', alignItems: 'center', mb: 2 }}>
        <Box sx={{ flex: 1 }}>
          <Typography variant="h5" sx={{ fontWeight: 700 }}>
            {props.title}
          </Typography>
          <Typography color="text.secondary">{props.subtitle}</Typography>
        </Box>
        {props.onClear ? (
          <Button color="error" startIcon={<DeleteSweepIcon />} onClick={props.onClear}>
            {t('Clear All')}
          </Button>
        ) : null}
      </Box>
      {props.children}
    </Box>
  );
}

function Empty({ title, text }: { title: string; text: string }) {
  return (
    <Paper variant="outlined" sx={{ p: 4, textAlign: 'center' }}>
      <Typography variant="h6">{title}</Typography>
      <Typography color="text.secondary">{text}</Typography>
    </Paper>
  );
}

function HistoryList<T extends HistoryItem>(props: { label: string; items: T[]; onOpen(item: T): void; end(item: T): ReactNode }) {
  return (
    <Paper variant="outlined">
      <List disablePadding aria-label={props.label}>
        {props.items.map((item) => (
          <ListItemButton key={`${item.bucket}/${item.key}`} onClick={() => props.onOpen(item)}>
            <ListItemIcon>{itemIcon(item)}</ListItemIcon>
            <ListItemText primary={item.name} secondary={`${item.bucket} / ${item.key}`} />
            {props.end(item)}
          </ListItemButton>
        ))}
      </List>
    </Paper>
  );
}

function itemIcon(item: HistoryItem): ReactNode {
  if (item.isFolder && item.key === '') return <StorageIcon />;
  return item.isFolder ? <FolderIcon sx={{ color: 'warning.main' }} /> : <InsertDriveFileIcon color="action" />;
}

export function RecentPage() {
  const t = useT();
  const language = useLanguage();
  const profileId = useProfileStore((s) => s.activeProfileId);
  const all = useHistoryStore((s) => s.recentItems);
  const clearRecent = useHistoryStore((s) => s.clearRecent);
  const openItem = useOpenHistoryItem();
  const [openedAt] = useState(() => Date.now());
  const items = useMemo(() => all.filter((item) => item.profileId === profileId), [all, profileId]);
  const age = (timestamp: number) => {
    const found = ageOf(timestamp, openedAt);
    if (found.unit === 'now') return t('Just now');
    if (found.unit === 'minutes') return t('{count} min ago', { count: found.count });
    if (found.unit === 'hours') return t(counted(found.count, '{count} hour ago', '{count} hours ago'), { count: found.count });
    return formatDate(timestamp, language);
  };
  return (
    <PageFrame
      title={t('Recent')}
      subtitle={t('Recently accessed files and folders')}
      {...(items.length ? { onClear: () => clearRecent(profileId) } : {})}
    >
      {items.length === 0 ? (
        <Empty title={t('No recent items')} text={t('Files and folders you access will appear here')} />
      ) : (
        <HistoryList<RecentItem>
          label={t('Recent')}
          items={items}
          onOpen={openItem}
          end={(item) => (
            <Typography variant="body2" color="text.secondary">
              {age(item.timestamp)}
            </Typography>
          )}
        />
      )}
    </PageFrame>
  );
}

export function FavoritesPage() {
  const t = useT();
  const profileId = useProfileStore((s) => s.activeProfileId);
  const all = useHistoryStore((s) => s.favorites);
  const clearFavorites = useHistoryStore((s) => s.clearFavorites);
  const removeFavorite = useHistoryStore((s) => s.removeFavorite);
  const openItem = useOpenHistoryItem();
  const items = useMemo(() => all.filter((item) => item.profileId === profileId), [all, profileId]);
  return (
    <PageFrame
      title={t('Favorites')}
      subtitle={t('Your starred buckets, files and folders')}
      {...(items.length ? { onClear: () => clearFavorites(profileId) } : {})}
    >
      {items.length === 0 ? (
        <Empty title={t('No favorites yet')} text={t('Star buckets, files and folders to add them here')} />
      ) : (
        <HistoryList
          label={t('Favorites')}
          items={items}
          onOpen={openItem}
          end={(item) => (
            <Tooltip title={t('Remove from favorites')}>
              <IconButton
                aria-label={t('Remove {name} from favorites', { name: item.name })}
                onClick={(event) => {
                  event.stopPropagation();
                  removeFavorite(item.key, item.bucket, profileId);
                }}
              >
                <StarIcon color="warning" />
              </IconButton>
            </Tooltip>
          )}
        />
      )}
    </PageFrame>
  );
}
