import ArrowBackIcon from '@mui/icons-material/ArrowBack';
import ArrowForwardIcon from '@mui/icons-material/ArrowForward';
import ClearIcon from '@mui/icons-material/Clear';
import EditIcon from '@mui/icons-material/Edit';
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import MenuIcon from '@mui/icons-material/Menu';
import SearchIcon from '@mui/icons-material/Search';
import {
  AppBar,
  Box,
  Button,
  Chip,
  CircularProgress,
  Divider,
  IconButton,
  InputAdornment,
  InputBase,
  ListItemText,
  Menu,
  MenuItem,
  ToggleButton,
  ToggleButtonGroup,
  Toolbar,
  Tooltip,
} from '@mui/material';
import { memo, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { useLocation, useNavigate, useSearchParams } from 'react-router';
import { useAmbrelStore } from '../common/cloudAccount/store';
import { useT } from '../i18n/translate';
import type { Profile } from '../ipc/records';
import { switchProfile } from '../profiles/switchProfile';
import { useAppStore } from '../common/stores/app';
import { useHistoryStore } from '../common/stores/history';
import { activeProfile, useProfileStore } from '../common/stores/profiles';
import { BrandMark, LanguageToggle, ThemeButton } from '../common/BrandControls';
import { regionLabel } from '../common/constants';
import { locationRoute, parseS3Location } from './location';
import { useModeStore, type Mode } from './mode';
import { AccountMenu, CloudFilterBox } from '../cloud/FramePieces';
import { AMBREL_PAGES } from '../common/constants';
import { useProfileDialogStore } from '../common/profileDialog';
import { S3_CONFIG_LABEL } from '../common/navLabels';

export const TOP_BAR_HEIGHT = 48;

function isEditing(target: EventTarget | null): boolean {
  return (
    target instanceof HTMLElement &&
    (['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName) || target.isContentEditable)
  );
}

function HistoryButtons() {
  const t = useT();
  const navigate = useNavigate();
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (isEditing(event.target)) return;
      const back = (event.altKey && event.key === 'ArrowLeft') || (event.metaKey && event.key === '[');
      const forward = (event.altKey && event.key === 'ArrowRight') || (event.metaKey && event.key === ']');
      if (back || forward) {
        event.preventDefault();
        void navigate(back ? -1 : 1);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [navigate]);
  return (
    <Box sx={{ display: 'flex' }}>
      <Tooltip title={t('Back (Alt+←)')}>
        <IconButton size="small" aria-label={t('Back')} onClick={() => void navigate(-1)}>
          <ArrowBackIcon fontSize="small" />
        </IconButton>
      </Tooltip>
      <Tooltip title={t('Forward (Alt+→)')}>
        <IconButton size="small" aria-label={t('Forward')} onClick={() => void navigate(1)}>
          <ArrowForwardIcon fontSize="small" />
        </IconButton>
      </Tooltip>
    </Box>
  );
}

function GlobalSearch() {
  const t = useT();
  const navigate = useNavigate();
  const location = useLocation();
  const [params] = useSearchParams();
  const [text, setText] = useState('');
  const [focused, setFocused] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const shownQuery = location.pathname === '/search' ? (params.get('q') ?? '') : '';

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const mod = event.ctrlKey || event.metaKey;
      const key = event.key.toLowerCase();
      if (mod && (key === 'k' || (event.shiftKey && key === 'p'))) {
        event.preventDefault();
        input.current?.focus();
        input.current?.select();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const submit = () => {
    const query = text.trim();
    if (!query) return;
    const parsed = parseS3Location(query);
    if (!parsed) {
      void navigate(`/search?${new URLSearchParams({ q: query }).toString()}`);
      return;
    }
    const state = useProfileStore.getState();
    const region =
      parsed.region ??
      useAppStore.getState().discoveredRegions[parsed.bucket] ??
      activeProfile(state)?.region ??
      'us-east-1';
    const { route, normalized } = locationRoute(parsed, region);
    useHistoryStore.getState().addPath(normalized, state.activeProfileId);
    void navigate(route);
  };

  const onKeyDown = (event: ReactKeyboardEvent) => {
    if (event.key === 'Enter') submit();
    if (event.key === 'Escape') input.current?.blur();
  };

  return (
    <InputBase
      data-subcomponent="GlobalSearch"
      inputRef={input}
      value={focused ? text : shownQuery}
      onChange={(event) => setText(event.target.value)}
      onFocus={() => {
        setFocused(true);
        setText(shownQuery);
      }}
      onBlur={() => setFocused(false)}
      onKeyDown={onKeyDown}
      placeholder={t('Search files in all buckets…')}
      inputProps={{ 'aria-label': t('Search files in all buckets…') }}
      startAdornment={
        <InputAdornment position="start">
          <SearchIcon fontSize="small" />
        </InputAdornment>
      }
      endAdornment={
        focused && text ? (
          <IconButton size="small" aria-label={t('Clear')} onMouseDown={(e) => e.preventDefault()} onClick={() => setText('')}>
            <ClearIcon fontSize="small" />
          </IconButton>
        ) : null
      }
      sx={{ bgcolor: 'action.hover', borderRadius: 2, px: 1.5, width: '100%', maxWidth: 520, height: 34, fontSize: 13 }}
    />
  );
}

function ProfileChip({ profile, locked }: { profile: Profile; locked: boolean }) {
  const t = useT();
  if (locked)
    return (
      <Tooltip
        title={t('This profile uses AWS credentials from this computer. Open it to switch it to an access key, or delete it.')}
      >
        <Chip size="small" label={t('Not supported')} />
      </Tooltip>
    );
  return <Chip size="small" variant="outlined" label={regionLabel(profile.region, profile) || 'us-east-1'} />;
}

function ProfileSelector() {
  const t = useT();
  const navigate = useNavigate();
  const { profiles, lockedProfileIds, activeProfileId, isLoading } = useProfileStore();
  const showDialog = useProfileDialogStore((s) => s.show);
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  const active = profiles.find((p) => p.id === activeProfileId);

  const choose = (profile: Profile) => {
    setAnchor(null);
    if (lockedProfileIds.includes(profile.id)) showDialog(profile);
    else if (profile.id !== activeProfileId) void switchProfile(profile.id, () => void navigate('/'));
  };

  return (
    <>
      <Button
        color="inherit"
        onClick={(event) => setAnchor(event.currentTarget)}
        endIcon={isLoading ? <CircularProgress size={14} /> : <ExpandMoreIcon />}
        data-subcomponent="ProfileSelector"
        sx={{ maxWidth: 240 }}
      >
        {active ? (
          <Box component="span" sx={{ width: 8, height: 8, borderRadius: '50%', bgcolor: 'success.main', mr: 1, flex: 'none' }} />
        ) : null}
        <Box component="span" sx={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
          {active ? active.name : t('Select Profile')}
        </Box>
      </Button>
      <Menu anchorEl={anchor} open={anchor !== null} onClose={() => setAnchor(null)}>
        {profiles.map((profile) => {
          const locked = lockedProfileIds.includes(profile.id);
          return (
            <MenuItem
              key={profile.id}
              selected={profile.id === activeProfileId}
              onClick={() => choose(profile)}
              sx={{ gap: 1, opacity: locked ? 0.6 : 1, minWidth: 260 }}
            >
              <ListItemText primary={profile.name} slotProps={{ primary: { noWrap: true } }} />
              <ProfileChip profile={profile} locked={locked} />
              <IconButton
                size="small"
                aria-label={t('Edit {name}', { name: profile.name })}
                onClick={(event) => {
                  event.stopPropagation();
                  setAnchor(null);
                  showDialog(profile);
                }}
              >
                <EditIcon fontSize="small" />
              </IconButton>
            </MenuItem>
          );
        })}
        {profiles.length ? <Divider /> : null}
        <MenuItem
          onClick={() => {
            setAnchor(null);
            showDialog();
          }}
        >
          {t('Manage Profiles')}
        </MenuItem>
      </Menu>
    </>
  );
}

export function useAvailableModes(): Mode[] {
  const configured = useAmbrelStore((s) => s.configured);
  const status = useAmbrelStore((s) => s.status);
  const showAdvanced = useAmbrelStore((s) => s.showAdvanced);
  const adminProject = useAmbrelStore((s) => s.projects.some((p) => p.standing === 'admin'));
  const hasProfiles = useProfileStore((s) => s.profiles.length > 0);
  if (!configured) return ['config'];
  const s3Side = adminProject || hasProfiles || showAdvanced;
  if (status === 'signedIn' && !s3Side) return ['account'];
  return ['account', 'config'];
}

export function useShownMode(): Mode {
  const modes = useAvailableModes();
  const stored = useModeStore((s) => s.mode);
  return modes.includes(stored) ? stored : (modes[0] ?? 'config');
}

function ModeSwitch() {
  const t = useT();
  const navigate = useNavigate();
  const mode = useShownMode();
  const lastPath = useModeStore((s) => s.lastPath);
  const status = useAmbrelStore((s) => s.status);
  const openSignIn = useAmbrelStore((s) => s.openSignIn);
  const admin = useAmbrelStore((s) => s.projects.some((p) => p.standing === 'admin'));
  const choose = (next: Mode) => {
    if (next === 'account' && status !== 'signedIn') {
      openSignIn();
      return;
    }
    void navigate(lastPath[next] ?? (next === 'account' ? (admin ? '/storage' : '/shared') : '/'));
  };
  return (
    <ToggleButtonGroup size="small" exclusive value={mode}>
      <ToggleButton value="account" onClick={() => choose('account')}>
        {t('Ambrel account')}
      </ToggleButton>
      <ToggleButton value="config" onClick={() => choose('config')}>
        {t(S3_CONFIG_LABEL)}
      </ToggleButton>
    </ToggleButtonGroup>
  );
}

export const TopBar = memo(function TopBar({ narrow, onToggleNavigation }: { narrow: boolean; onToggleNavigation(): void }) {
  const t = useT();
  const modes = useAvailableModes();
  const mode = useShownMode();
  const status = useAmbrelStore((s) => s.status);
  const hasActive = useProfileStore((s) => s.activeProfileId !== null);
  const hasProfiles = useProfileStore((s) => s.profiles.length > 0);
  const { pathname } = useLocation();
  return (
    <AppBar position="fixed" color="inherit" elevation={0} data-component="TopBar" sx={{ borderBottom: 1, borderColor: 'divider', zIndex: (theme) => theme.zIndex.drawer + 1 }}>
      <Toolbar variant="dense" sx={{ minHeight: TOP_BAR_HEIGHT, height: TOP_BAR_HEIGHT, gap: 1.5 }}>
        {narrow ? (
          <IconButton edge="start" aria-label={t('Toggle navigation')} onClick={onToggleNavigation} size="small">
            <MenuIcon />
          </IconButton>
        ) : null}
        <BrandMark />
        {modes.length > 1 ? <ModeSwitch /> : null}
        <HistoryButtons />
        <Box sx={{ flex: 1, display: 'flex', justifyContent: 'center', minWidth: 0 }}>
          {AMBREL_PAGES.includes(pathname) ? <CloudFilterBox /> : hasActive && mode === 'config' ? <GlobalSearch /> : null}
        </Box>
        {mode === 'config' && (status !== 'signedIn' || hasProfiles) ? <ProfileSelector /> : null}
        {status === 'signedIn' && mode === 'account' ? <AccountMenu /> : null}
        <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }} data-subcomponent="AppearanceControls">
          <LanguageToggle />
          <ThemeButton />
        </Box>
      </Toolbar>
    </AppBar>
  );
});
