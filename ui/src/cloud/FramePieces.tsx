/** The cloud account's parts of the frame: the filter box, the account menu and the side navigation. */
import CheckIcon from '@mui/icons-material/Check';
import ExpandLessIcon from '@mui/icons-material/ExpandLess';
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import FilterListIcon from '@mui/icons-material/FilterList';
import FolderSharedIcon from '@mui/icons-material/FolderShared';
import StorageIcon from '@mui/icons-material/Storage';
import {
  Alert,
  Avatar,
  Box,
  Button,
  CircularProgress,
  Divider,
  IconButton,
  InputAdornment,
  InputBase,
  List,
  ListItemButton,
  ListItemIcon,
  ListItemText,
  ListSubheader,
  Menu,
  MenuItem,
  Skeleton,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import {
  activeOrganizations,
  currentProject,
  displayName,
  organizationName,
  useAmbrelStore,
} from '../common/cloudAccount/store';
import { useT } from '../i18n/translate';
import { useAmbrelBuckets, useBucketCache } from './bucketCache';
import { useAmbrelFilter } from './filter';
import { browsePath, sharedInside } from './rules';

export function CloudFilterBox() {
  const t = useT();
  const location = useLocation();
  const text = useAmbrelFilter((s) => s.text);
  const setText = useAmbrelFilter((s) => s.setText);
  useEffect(() => setText(''), [location.pathname, location.search, setText]);
  const placeholder =
    location.pathname === '/shared'
      ? t('Filter what is shared with you by name…')
      : location.pathname === '/storage'
        ? t('Filter storage by name…')
        : t('Find in this folder by name…');
  return (
    <InputBase
      value={text}
      onChange={(event) => setText(event.target.value)}
      placeholder={placeholder}
      inputProps={{ 'aria-label': placeholder }}
      startAdornment={
        <InputAdornment position="start">
          <FilterListIcon fontSize="small" />
        </InputAdornment>
      }
      sx={{ bgcolor: 'action.hover', borderRadius: 2, px: 1.5, width: '100%', maxWidth: 520, height: 34, fontSize: 13 }}
    />
  );
}

/** Two letters of the display name: first and last part, or the first two letters of a single part. */
export function initialsOf(name: string): string {
  const parts = name.split(/[\s@._-]+/).filter(Boolean);
  const first = parts[0];
  if (!first) return '?';
  const last = parts.length > 1 ? parts[parts.length - 1]?.[0] : first[1];
  return `${first[0] ?? ''}${last ?? ''}`.toUpperCase();
}

export function AccountMenu() {
  const t = useT();
  const navigate = useNavigate();
  const claims = useAmbrelStore((s) => s.claims);
  const entry = useAmbrelStore(currentProject);
  const organizations = useAmbrelStore((s) => s.organizations);
  const switchOrganization = useAmbrelStore((s) => s.switchOrganization);
  const signOut = useAmbrelStore((s) => s.signOut);
  const clearBuckets = useBucketCache((s) => s.clear);
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  const [switching, setSwitching] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const name = displayName(claims) || t('Ambrel account');
  const organization = organizationName(claims);
  const role = [entry?.standing === 'admin' ? t('Admin') : t('Member'), organization].filter(Boolean).join(' · ');
  const active = activeOrganizations(organizations);

  const choose = async (id: string) => {
    setSwitching(id);
    setProblem(null);
    const result = await switchOrganization(id);
    setSwitching(null);
    if (result.ok || result.reason === 'signedOut') {
      setAnchor(null);
      clearBuckets();
      void navigate(result.ok ? '/storage' : '/');
    } else
      setProblem(
        result.reason === 'forbidden'
          ? t('You cannot switch to this organization now. If it asks for two-step sign-in, sign out and sign in again, choosing it.')
          : t('Could not switch organization. Try again.'),
      );
  };

  return (
    <>
      <Button
        color="inherit"
        aria-label={t('Account: {name}, {role}', { name, role })}
        onClick={(event) => setAnchor(event.currentTarget)}
        sx={{ textTransform: 'none', gap: 1, minWidth: 0 }}
      >
        <Avatar sx={{ width: 28, height: 28, fontSize: 12 }}>{initialsOf(name)}</Avatar>
        <Box sx={{ textAlign: 'left', display: { xs: 'none', md: 'block' } }}>
          <Typography variant="body2" sx={{ fontWeight: 600, lineHeight: 1.2 }} noWrap>
            {name}
          </Typography>
          <Typography variant="caption" color="text.secondary" sx={{ lineHeight: 1.2 }} noWrap component="div">
            {role}
          </Typography>
        </Box>
      </Button>
      <Menu anchorEl={anchor} open={anchor !== null} onClose={() => setAnchor(null)}>
        <Box sx={{ px: 2, py: 1, maxWidth: 340 }}>
          <Typography sx={{ fontWeight: 700 }}>{name}</Typography>
          {claims?.email ? (
            <Typography variant="body2" color="text.secondary">
              {claims.email}
            </Typography>
          ) : null}
          <Typography variant="body2">{role}</Typography>
          {entry ? (
            <Typography variant="body2" color="text.secondary">
              {t('Project: {name}', { name: entry.project.name || entry.project.id })}
            </Typography>
          ) : null}
        </Box>
        {active.length >= 2 ? <Divider /> : null}
        {active.length >= 2 ? <ListSubheader sx={{ lineHeight: '32px' }}>{t('Organization')}</ListSubheader> : null}
        {active.length >= 2
          ? active.map((org) => {
              const current = org.id === claims?.org_id;
              return (
                <MenuItem
                  key={org.id}
                  selected={current}
                  disabled={switching !== null && switching !== org.id}
                  onClick={() => void choose(org.id)}
                >
                  <ListItemIcon>
                    {switching === org.id ? <CircularProgress size={16} /> : current ? <CheckIcon fontSize="small" /> : null}
                  </ListItemIcon>
                  <ListItemText primary={org.name} />
                </MenuItem>
              );
            })
          : null}
        {problem ? (
          <Alert severity="error" sx={{ mx: 1, my: 0.5, maxWidth: 320 }}>
            {problem}
          </Alert>
        ) : null}
        <Divider />
        <MenuItem
          onClick={() => {
            setAnchor(null);
            void navigate('/settings');
          }}
        >
          {t('Settings')}
        </MenuItem>
        <MenuItem
          onClick={() => {
            setAnchor(null);
            void signOut().then(() => {
              clearBuckets();
              void navigate('/');
            });
          }}
        >
          {t('Sign out')}
        </MenuItem>
      </Menu>
    </>
  );
}

function CloudItem(props: { icon: ReactNode; label: string; selected: boolean; onClick(): void }) {
  return (
    <ListItemButton dense selected={props.selected} onClick={props.onClick} sx={{ borderRadius: 1.5, mx: 1 }}>
      <ListItemIcon sx={{ minWidth: 32 }}>{props.icon}</ListItemIcon>
      <ListItemText primary={props.label} />
    </ListItemButton>
  );
}

/** The side navigation of a signed-in user in the account half of the app. */
export function CloudNavigation({ onNavigate, collapsed, onToggle }: { onNavigate(): void; collapsed: boolean; onToggle(): void }) {
  const t = useT();
  const navigate = useNavigate();
  const location = useLocation();
  const projects = useAmbrelStore((s) => s.projects);
  const entry = useAmbrelStore(currentProject);
  const selectProject = useAmbrelStore((s) => s.selectProject);
  const project = entry && (entry.standing === 'admin' || entry.standing === 'member') ? entry.project.id : undefined;
  const { buckets, loading } = useAmbrelBuckets(project);
  const go = (route: string) => {
    void navigate(route);
    onNavigate();
  };
  const heading = t('Ambrel storage ({count})', { count: buckets.length });
  const bucketNow = location.pathname === '/storage/browse' ? new URLSearchParams(location.search).get('bucket') : null;
  return (
    <Box data-subcomponent="CloudNavigation">
      {projects.length > 1 ? (
        <TextField
          select
          size="small"
          label={t('Project')}
          value={entry?.project.id ?? ''}
          onChange={(event) => {
            const chosen = projects.find((p) => p.project.id === event.target.value);
            if (!chosen) return;
            selectProject(chosen.project.id);
            go(chosen.standing === 'admin' ? '/storage' : '/shared');
          }}
          sx={{ mx: 2, mb: 1, width: 'calc(100% - 32px)' }}
        >
          {projects.map((p) => (
            <MenuItem key={p.project.id} value={p.project.id}>
              {p.project.name || p.project.id}
            </MenuItem>
          ))}
        </TextField>
      ) : null}
      <List dense disablePadding>
        {entry?.standing !== 'admin' ? (
          <CloudItem
            icon={<FolderSharedIcon fontSize="small" />}
            label={t('Shared with me')}
            selected={location.pathname === '/shared'}
            onClick={() => go('/shared')}
          />
        ) : null}
        <CloudItem
          icon={<StorageIcon fontSize="small" />}
          label={t('Storage')}
          selected={location.pathname === '/storage'}
          onClick={() => go('/storage')}
        />
      </List>
      {project && entry ? (
        <Box sx={{ mt: 1 }}>
          <ListSubheader component="div" sx={{ display: 'flex', alignItems: 'center', bgcolor: 'transparent', lineHeight: '32px' }}>
            <Box sx={{ flex: 1 }}>{heading}</Box>
            <IconButton
              size="small"
              aria-label={collapsed ? t('Show {name}', { name: heading }) : t('Hide {name}', { name: heading })}
              onClick={onToggle}
            >
              {collapsed ? <ExpandMoreIcon fontSize="small" /> : <ExpandLessIcon fontSize="small" />}
            </IconButton>
          </ListSubheader>
          {collapsed ? null : loading ? (
            [0, 1, 2].map((n) => <Skeleton key={n} height={28} sx={{ mx: 2 }} />)
          ) : buckets.length === 0 ? (
            <Typography variant="body2" color="text.secondary" sx={{ px: 2 }}>
              {t('No storage shared with you yet')}
            </Typography>
          ) : (
            <List dense disablePadding>
              {buckets.map((bucket) => (
                <ListItemButton
                  key={bucket.name}
                  selected={bucketNow === bucket.name}
                  sx={{ borderRadius: 1.5, mx: 1 }}
                  onClick={() => go(browsePath(project, bucket.name))}
                >
                  <ListItemIcon sx={{ minWidth: 32 }}>
                    <StorageIcon fontSize="small" />
                  </ListItemIcon>
                  <ListItemText primary={bucket.name} slotProps={{ primary: { noWrap: true } }} />
                  {entry.standing === 'member' && sharedInside(entry.access?.rules, bucket.name) ? (
                    <Typography variant="caption" color="text.secondary">
                      {t('partly')}
                    </Typography>
                  ) : null}
                </ListItemButton>
              ))}
            </List>
          )}
        </Box>
      ) : null}
    </Box>
  );
}
