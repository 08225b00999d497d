/** The app's mark and its language and theme controls, shown in the top bar and on the first screens. */
import BrightnessAutoIcon from '@mui/icons-material/BrightnessAuto';
import DarkModeIcon from '@mui/icons-material/DarkMode';
import LightModeIcon from '@mui/icons-material/LightMode';
import { Box, IconButton, ToggleButton, ToggleButtonGroup, Tooltip, Typography } from '@mui/material';
import { LANGUAGES, useT } from '../i18n/translate';
import { useLanguageStore } from '../i18n/language';
import { APP_DISPLAY_NAME } from './constants';
import { useAppStore, type ThemeMode } from './stores/app';
import { HEADLINE_FONT } from './theme';

export function BrandMark() {
  return (
    <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
      <Box
        aria-hidden
        sx={{
          width: 26,
          height: 26,
          borderRadius: '8px',
          background: 'linear-gradient(135deg, #f6c453 0%, #d9821b 55%, #9a4d0b 100%)',
          boxShadow: 'inset 0 0 0 2px rgba(255,255,255,0.35)',
        }}
      />
      <Typography sx={{ fontFamily: HEADLINE_FONT, fontWeight: 800, fontSize: 17, letterSpacing: 0.2 }}>
        {APP_DISPLAY_NAME}
      </Typography>
    </Box>
  );
}

export function LanguageToggle() {
  const language = useLanguageStore((s) => s.language);
  const setPreference = useLanguageStore((s) => s.setPreference);
  return (
    <ToggleButtonGroup size="small" exclusive value={language} aria-label="Language">
      {LANGUAGES.map(({ value }) => (
        <ToggleButton key={value} value={value} onClick={() => setPreference(value)} sx={{ py: 0.25, px: 1, fontSize: 12 }}>
          {value.toUpperCase()}
        </ToggleButton>
      ))}
    </ToggleButtonGroup>
  );
}

const NEXT_THEME: Record<ThemeMode, ThemeMode> = { light: 'dark', dark: 'system', system: 'light' };

export function ThemeButton() {
  const t = useT();
  const mode = useAppStore((s) => s.themeMode);
  const setMode = useAppStore((s) => s.setThemeMode);
  const icon = mode === 'light' ? <LightModeIcon /> : mode === 'dark' ? <DarkModeIcon /> : <BrightnessAutoIcon />;
  return (
    <Tooltip title={t('Theme Settings')}>
      <IconButton aria-label={t('Theme Settings')} onClick={() => setMode(NEXT_THEME[mode])} size="small">
        {icon}
      </IconButton>
    </Tooltip>
  );
}
