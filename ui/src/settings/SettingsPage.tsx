import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import ErrorIcon from '@mui/icons-material/Error';
import {
  Alert,
  Box,
  Button,
  Chip,
  MenuItem,
  Paper,
  Slider,
  Stack,
  Switch,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useState, type ReactNode } from 'react';
import { useSearchParams } from 'react-router';
import { invalidateBucketCache } from '../common/useBuckets';
import { LANGUAGES, localeTag, useLanguage, useT } from '../i18n/translate';
import { useLanguageStore, type LanguagePreference } from '../i18n/language';
import { bucketApi, transferApi } from '../ipc/api';
import { desktopApi, logApi, quickUploadApi } from './api';
import { copyToClipboard, invalidateCache } from '../ipc/client';
import { PINNED_DESTINATIONS_EVENT } from '../ipc/commands';
import { errorText, isDesktopApp, listen } from '../ipc/host';
import { useMonitorStore } from '../ipc/monitor';
import type { DesktopIntegration, LogFileInfo, PinnedDestination } from '../ipc/records';
import { useAppStore, type ThemeMode } from '../common/stores/app';
import { useProfileStore } from '../common/stores/profiles';
import {
  isValidBandwidthKiB,
  MAX_TEXT_PREVIEW_SIZE_MB,
  MIN_TEXT_PREVIEW_SIZE_MB,
  useSettingsStore,
} from '../common/stores/settings';
import { hostValueText, useHostValue } from '../common/hostInfo';
import { MONO_FONT } from '../common/theme';
import { Section, Setting } from '../common/settingsRows';
import { toast } from '../common/toasts';
import { accountSettingsSlot, updateSettingsSlot } from './slots';
import { GuideButton } from '../common/GuideButton';
import { PATH_WRAP, PathText } from '../common/PathText';

interface SliderSettingProps {
  title: string;
  text: ReactNode;
  min: number;
  max: number;
  marks?: boolean;
  format?: (value: number) => string;
  value: number;
  onChange(value: number): void;
  /** When the slider is let go. */
  onCommit(value: number): void;
}

/** A setting chosen with a slider of whole numbers; its title names the slider. */
function SliderSetting({ title, text, min, max, marks, format, value, onChange, onCommit }: SliderSettingProps) {
  return (
    <Setting title={title} text={text}>
      <Slider
        sx={{ width: 240 }}
        min={min}
        max={max}
        step={1}
        marks={marks}
        valueLabelDisplay="auto"
        valueLabelFormat={format}
        value={value}
        aria-label={title}
        onChange={(_, next) => onChange(next as number)}
        onChangeCommitted={(_, next) => onCommit(next as number)}
      />
    </Setting>
  );
}

/** The bandwidth field's text is valid when it is digits only and an allowed value. */
export function bandwidthTextValid(text: string): boolean {
  return /^\d+$/.test(text) && isValidBandwidthKiB(Number(text));
}

function AppearanceSection() {
  const t = useT();
  const preference = useLanguageStore((s) => s.preference);
  const system = useLanguageStore((s) => s.system);
  const setPreference = useLanguageStore((s) => s.setPreference);
  const themeMode = useAppStore((s) => s.themeMode);
  const setThemeMode = useAppStore((s) => s.setThemeMode);
  const systemLabel = LANGUAGES.find((l) => l.value === system)?.label ?? system;
  const themes: Array<[ThemeMode, string, string]> = [
    ['light', t('Light'), t('Changed to light mode')],
    ['dark', t('Dark'), t('Changed to dark mode')],
    ['system', t('System'), t('Changed to system mode')],
  ];
  return (
    <Section title={t('Appearance')}>
      <Setting title={t('Language')} text={t('Language of the app, the tray menu and notifications. "System" follows this computer.')}>
        <TextField
          select
          size="small"
          value={preference}
          onChange={(e) => setPreference(e.target.value as LanguagePreference)}
          sx={{ minWidth: 200 }}
          slotProps={{ htmlInput: { 'aria-label': t('Language') } }}
        >
          <MenuItem value="system">{t('System ({language})', { language: systemLabel })}</MenuItem>
          {LANGUAGES.map((l) => (
            <MenuItem key={l.value} value={l.value}>
              {l.label}
            </MenuItem>
          ))}
        </TextField>
      </Setting>
      <Setting title={t('Theme')} text={t('Choose your preferred interface appearance')}>
        <Stack direction="row" spacing={1}>
          {themes.map(([mode, label, changed]) => (
            <Button
              key={mode}
              variant={themeMode === mode ? 'contained' : 'outlined'}
              onClick={() => {
                setThemeMode(mode);
                toast.success(t('Theme updated'), changed);
              }}
            >
              {label}
            </Button>
          ))}
        </Stack>
      </Setting>
    </Section>
  );
}

function RightClickSection() {
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const [state, setState] = useState<DesktopIntegration | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [pins, setPins] = useState<PinnedDestination[]>([]);

  useEffect(() => {
    let live = true;
    desktopApi.get().then(
      (answer) => live && setState(answer),
      (failure: unknown) => live && setError(errorText(failure)),
    );
    quickUploadApi.listPins().then(
      (answer) => live && setPins(answer),
      (failure: unknown) => live && setError(errorText(failure)),
    );
    const stop = listen<PinnedDestination[]>(PINNED_DESTINATIONS_EVENT, (answer) => setPins(answer));
    return () => {
      live = false;
      stop();
    };
  }, []);

  const save = async (next: DesktopIntegration) => {
    const previous = state;
    setState(next);
    setBusy(true);
    setError(null);
    try {
      setState(await desktopApi.set(next.context_menu, next.start_at_login));
    } catch (failure) {
      setState(previous);
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const platformText =
    state?.platform === 'windows'
      ? t('Adds "Upload with Ambervault" to the right-click menu of files and folders, and to Send to. On Windows 11 it is under "Show more options" (Shift+F10).')
      : state?.platform === 'macos'
        ? t('Adds "Upload with Ambervault" Quick Actions to Finder (right-click › Quick Actions). If it is missing, turn it on in System Settings › Keyboard › Keyboard Shortcuts › Services › Files and Folders. You can also drop files on the Dock icon.')
        : t('Adds "Upload with Ambervault" to GNOME Files (right-click › Scripts) and Dolphin (right-click › Actions).');

  return (
    <Section title={t('Right-click upload')}>
      {error ? <Alert severity="error">{error}</Alert> : null}
      {state?.translocated ? (
        <Alert severity="warning">
          {t('Ambervault is running from the disk image or the Downloads folder, so macOS starts it from a temporary location. Drag Ambervault into Applications and open it from there to keep the Finder menu and start with the system working.')}
        </Alert>
      ) : null}
      <Setting title={t('"Upload with Ambervault" in the file manager')} text={platformText}>
        <Switch
          checked={state?.context_menu ?? false}
          disabled={!state || busy}
          onChange={(e) => state && void save({ ...state, context_menu: e.target.checked })}
          slotProps={{ input: { 'aria-label': t('Right-click menu') } }}
        />
      </Setting>
      <Setting
        title={t('Start with the system')}
        text={t('Starts hidden in the tray at login, so right-click uploads begin straight away. Closing the window keeps the app in the tray; quit it from the tray icon.')}
      >
        <Switch
          checked={state?.start_at_login ?? false}
          disabled={!state || busy}
          onChange={(e) => state && void save({ ...state, start_at_login: e.target.checked })}
          slotProps={{ input: { 'aria-label': t('Start with the system') } }}
        />
      </Setting>
      <Setting
        title={t('Pinned destinations')}
        text={t('Shown first in the right-click menu (up to 5, most recently used first). Pin one from "Choose destination…".')}
      />
      {pins.length === 0 ? (
        <Typography variant="body2" color="text.secondary">
          {t('No pinned destinations yet.')}
        </Typography>
      ) : (
        pins.map((pin) => {
          const profile = profiles.find((p) => p.id === pin.profile_id);
          return (
            <Box key={pin.id} sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
              <Typography sx={{ flex: 1 }}>
                {profile ? profile.name : t('Removed profile')} · {pin.bucket}/{pin.prefix}
              </Typography>
              <Button
                size="small"
                onClick={() =>
                  quickUploadApi.unpin(pin.id).then(
                    () => {
                      setPins((list) => list.filter((p) => p.id !== pin.id));
                      toast.success(t('Destination unpinned'));
                    },
                    (failure: unknown) => toast.error(t('Could not unpin'), errorText(failure)),
                  )
                }
              >
                {t('Unpin')}
              </Button>
            </Box>
          );
        })
      )}
    </Section>
  );
}

function PerformanceSection() {
  const t = useT();
  const settings = useSettingsStore();
  const [concurrency, setConcurrency] = useState(settings.maxConcurrentTransfers);
  const [parts, setParts] = useState(settings.partsPerUpload);
  const [preview, setPreview] = useState(settings.maxTextPreviewSizeMb);
  const [bandwidth, setBandwidth] = useState(String(settings.transferBandwidthKiB));
  const [bandwidthBusy, setBandwidthBusy] = useState(false);
  const [bandwidthError, setBandwidthError] = useState<string | null>(null);

  useEffect(() => setConcurrency(settings.maxConcurrentTransfers), [settings.maxConcurrentTransfers]);
  useEffect(() => setParts(settings.partsPerUpload), [settings.partsPerUpload]);
  useEffect(() => setPreview(settings.maxTextPreviewSizeMb), [settings.maxTextPreviewSizeMb]);
  useEffect(() => setBandwidth(String(settings.transferBandwidthKiB)), [settings.transferBandwidthKiB]);

  const valid = bandwidthTextValid(bandwidth);
  const applyBandwidth = async () => {
    const kib = Number(bandwidth);
    setBandwidthBusy(true);
    setBandwidthError(null);
    try {
      if (isDesktopApp()) await transferApi.setBandwidth(kib * 1024);
      useSettingsStore.getState().setTransferBandwidthKiB(kib);
      toast.success(t('Bandwidth limit saved'), t('Applies to newly queued transfers. Existing jobs keep their limit.'));
    } catch (failure) {
      setBandwidthError(errorText(failure));
    } finally {
      setBandwidthBusy(false);
    }
  };

  const commitParts = async (value: number) => {
    if (value === useSettingsStore.getState().partsPerUpload) return;
    try {
      if (isDesktopApp()) await transferApi.setPartConcurrency(value);
      useSettingsStore.getState().setPartsPerUpload(value);
      toast.success(t('Parts per file updated'), t('Set to {value}', { value }));
    } catch (failure) {
      setParts(useSettingsStore.getState().partsPerUpload);
      toast.error(t('Could not update parts per file'), errorText(failure));
    }
  };

  return (
    <Section title={t('Performance & Behavior')}>
      <SliderSetting
        title={t('Max Concurrent Transfers')}
        text={concurrency === 1 ? t('Allow 1 upload or download at a time') : t('Allow up to {count} simultaneous uploads/downloads', { count: concurrency })}
        min={1}
        max={20}
        marks
        value={concurrency}
        onChange={setConcurrency}
        onCommit={(value) => {
          if (value === settings.maxConcurrentTransfers) return;
          settings.setMaxConcurrentTransfers(value);
          toast.success(t('Transfer concurrency updated'), t('Set to {value}', { value }));
        }}
      />
      <SliderSetting
        title={t('Parts per large file')}
        text={
          parts === 1
            ? t('Files over 100 MiB upload 1 part at a time. Failed parts are retried on their own, and an interrupted upload continues from the parts already sent. With a bandwidth limit, parts go one at a time.')
            : t('Files over 100 MiB upload {count} parts at a time. Failed parts are retried on their own, and an interrupted upload continues from the parts already sent. With a bandwidth limit, parts go one at a time.', { count: parts })
        }
        min={1}
        max={16}
        marks
        value={parts}
        onChange={setParts}
        onCommit={(value) => void commitParts(value)}
      />
      <Setting
        title={t('Bandwidth per transfer')}
        text={t('Limits each newly queued upload or download, including sync, cross-profile copy and restore. Existing jobs keep their limit. Concurrent jobs each get this allowance; this is not a total app limit.')}
      >
        <Stack sx={{ alignItems: 'flex-start' }} direction="row" spacing={1}>
          <TextField
            size="small"
            label={t('Limit (KiB/s)')}
            value={bandwidth}
            error={!valid || bandwidthError !== null}
            helperText={bandwidthError ?? t('0 is unlimited. Otherwise 64 to 1,048,576 KiB/s.')}
            onChange={(e) => {
              setBandwidth(e.target.value);
              setBandwidthError(null);
            }}
            sx={{ width: 220 }}
          />
          <Button
            variant="contained"
            disabled={!valid || bandwidthBusy || Number(bandwidth) === settings.transferBandwidthKiB}
            onClick={() => void applyBandwidth()}
          >
            {bandwidthBusy ? t('Saving...') : t('Apply')}
          </Button>
        </Stack>
      </Setting>
      <SliderSetting
        title={t('Text Preview Size Limit')}
        text={t('Load text, HTML, and code objects up to {size} MB. Images, audio, video, and PDFs are streamed and do not use this memory limit.', { size: preview })}
        min={MIN_TEXT_PREVIEW_SIZE_MB}
        max={MAX_TEXT_PREVIEW_SIZE_MB}
        format={(value) => `${value} MB`}
        value={preview}
        onChange={setPreview}
        onCommit={(value) => {
          if (value === settings.maxTextPreviewSizeMb) return;
          settings.setMaxTextPreviewSizeMb(value);
          toast.success(t('Preview limit updated'), t('Text previews can use up to {size} MB', { size: value }));
        }}
      />
      <Setting title={t('Auto-refresh on Focus')} text={t('Automatically refresh object list when returning to the app')}>
        <Switch
          checked={settings.autoRefreshOnFocus}
          onChange={(e) => {
            settings.setAutoRefreshOnFocus(e.target.checked);
            toast.success(t('Behavior updated'), e.target.checked ? t('Auto-refresh enabled') : t('Auto-refresh disabled'));
          }}
        />
      </Setting>
    </Section>
  );
}

function DataSection() {
  const t = useT();
  const dataDir = useHostValue('appDataDir');
  const [log, setLog] = useState<LogFileInfo | null>(null);
  const [logFailed, setLogFailed] = useState(false);
  useEffect(() => {
    if (!isDesktopApp()) return;
    let live = true;
    logApi.getLogFileInfo().then(
      (answer) => live && setLog(answer),
      () => live && setLogFailed(true),
    );
    return () => {
      live = false;
    };
  }, []);
  const clearCaches = async () => {
    try {
      if (isDesktopApp()) await bucketApi.refreshS3Client();
      invalidateBucketCache();
      useAppStore.getState().clearDiscoveredRegions();
      invalidateCache('objects');
      toast.success(t('Caches cleared'), t('Bucket lists, discovered regions, and object views were reset.'));
    } catch (failure) {
      toast.error(t('Could not clear caches'), errorText(failure));
    }
  };
  const logText = log ? log.log_file_path : isDesktopApp() ? (logFailed ? t('Unavailable') : t('Loading...')) : t('Desktop app only');
  return (
    <Section title={t('Data & Storage')}>
      <Setting title={t('App Data Location')}>
        <Typography sx={{ fontFamily: MONO_FONT, fontSize: 12, ...PATH_WRAP }}>
          <PathText text={hostValueText(dataDir, t('Desktop app only'), t('Unknown')).replace(/^\.\.\.$/, t('Loading...'))} />
        </Typography>
      </Setting>
      <Setting title={t('Diagnostic Log File')}>
        <Typography sx={{ fontFamily: MONO_FONT, fontSize: 12, ...PATH_WRAP, flex: '1 1 260px' }}>
          <PathText text={logText} />
        </Typography>
        <Button
          disabled={!log}
          onClick={() =>
            log &&
            copyToClipboard(log.log_file_path).then(
              () => toast.success(t('Log path copied')),
              (failure: unknown) => toast.error(t('Copy failed'), errorText(failure)),
            )
          }
        >
          {t('Copy Path')}
        </Button>
      </Setting>
      {log?.panic_log_exists ? (
        <Setting title={t('Last Panic Log')}>
          <Typography sx={{ fontFamily: MONO_FONT, fontSize: 12, ...PATH_WRAP }}>
            <PathText text={log.panic_log_path} />
          </Typography>
        </Setting>
      ) : null}
      <Setting
        title={t('Cached Bucket and Object Data')}
        text={t('Clear cached bucket lists, discovered regions, and open object views to force fresh fetches from S3')}
      >
        <Button variant="outlined" onClick={() => void clearCaches()}>
          {t('Clear Cache')}
        </Button>
      </Setting>
    </Section>
  );
}

function MonitorSection() {
  const t = useT();
  const language = useLanguage();
  const logs = useMonitorStore((s) => s.logs);
  const metrics = useMonitorStore((s) => s.metrics);
  const clearLogs = useMonitorStore((s) => s.clearLogs);
  return (
    <Section title={t('System Monitor')}>
      <Box sx={{ display: 'flex', gap: 2, alignItems: 'center' }}>
        <Paper variant="outlined" sx={{ p: 1.5, minWidth: 140 }}>
          <Typography variant="caption">{t('Total Requests')}</Typography>
          <Typography variant="h6" data-testid="total-requests">
            {metrics.totalRequests}
          </Typography>
        </Paper>
        <Paper variant="outlined" sx={{ p: 1.5, minWidth: 140 }}>
          <Typography variant="caption">{t('Failed Requests')}</Typography>
          <Typography variant="h6" color={metrics.failedRequests > 0 ? 'error' : undefined}>
            {metrics.failedRequests}
          </Typography>
        </Paper>
        <Box sx={{ flex: 1 }} />
        <Button onClick={clearLogs}>{t('Clear Logs')}</Button>
      </Box>
      <Box sx={{ maxHeight: 300, overflowY: 'auto' }}>
        {logs.length === 0 ? (
          <Typography color="text.secondary">{t('No logs yet')}</Typography>
        ) : (
          logs.map((record) => (
            <Box key={record.id} sx={{ display: 'flex', gap: 1, py: 0.5, borderBottom: 1, borderColor: 'divider' }}>
              {record.type === 'success' ? <CheckCircleIcon fontSize="small" color="success" /> : <ErrorIcon fontSize="small" color="error" />}
              <Box sx={{ flex: 1, minWidth: 0 }}>
                <Typography sx={{ fontFamily: MONO_FONT, fontSize: 12 }}>{record.message}</Typography>
                {record.details ? (
                  <Typography variant="caption" color="error" sx={{ wordBreak: 'break-word' }}>
                    {record.details}
                  </Typography>
                ) : null}
              </Box>
              <Typography variant="caption" color="text.secondary">
                {new Date(record.timestamp).toLocaleTimeString(localeTag(language))}
              </Typography>
            </Box>
          ))
        )}
      </Box>
    </Section>
  );
}

export function SettingsPage() {
  const t = useT();
  const [params] = useSearchParams();
  const advanced = params.get('view') === 'advanced';
  const version = useHostValue('appVersion');
  const defaultRegion = useSettingsStore((s) => s.defaultRegion);
  const setDefaultRegion = useSettingsStore((s) => s.setDefaultRegion);
  return (
    <Box sx={{ p: 3, maxWidth: 980 }} data-component="SettingsPage">
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1.5, mb: 2 }}>
        <Typography variant="h5">{advanced ? t('Advanced settings') : t('Settings')}</Typography>
        <Chip size="small" label={`v${hostValueText(version, t('Web'), t('Unknown'))}`} />
        <GuideButton section="settings" />
      </Box>
      <Stack spacing={2}>
        {advanced ? (
          <>
            <Section title={t('Defaults')}>
              <Setting title={t('Default Region')} text={t('Used as fallback for new profiles if region cannot be auto-detected')}>
                <TextField size="small" value={defaultRegion} onChange={(e) => setDefaultRegion(e.target.value)} slotProps={{ htmlInput: { 'aria-label': t('Default Region') } }} />
              </Setting>
            </Section>
            {isDesktopApp() ? <RightClickSection /> : null}
            <PerformanceSection />
            <DataSection />
            <MonitorSection />
          </>
        ) : (
          <>
            <accountSettingsSlot.Render />
            <AppearanceSection />
            <updateSettingsSlot.Render />
          </>
        )}
      </Stack>
    </Box>
  );
}
