import { createTheme, type Theme } from '@mui/material/styles';

export const BODY_FONT = '"Inter", sans-serif';
export const HEADLINE_FONT = '"Manrope", "Inter", sans-serif';
export const MONO_FONT = '"JetBrains Mono", ui-monospace, monospace';

export function buildTheme(mode: 'light' | 'dark'): Theme {
  const dark = mode === 'dark';
  return createTheme({
    palette: {
      mode,
      primary: { main: dark ? '#f0a830' : '#b86e00' },
      secondary: { main: dark ? '#7cc4e8' : '#1f6f99' },
      background: dark ? { default: '#15171a', paper: '#1d2024' } : { default: '#f6f5f2', paper: '#ffffff' },
    },
    shape: { borderRadius: 8 },
    typography: {
      fontFamily: BODY_FONT,
      fontSize: 13,
      h1: { fontFamily: HEADLINE_FONT, fontWeight: 700 },
      h2: { fontFamily: HEADLINE_FONT, fontWeight: 700 },
      h3: { fontFamily: HEADLINE_FONT, fontWeight: 700 },
      h4: { fontFamily: HEADLINE_FONT, fontWeight: 700 },
      h5: { fontFamily: HEADLINE_FONT, fontWeight: 700 },
      h6: { fontFamily: HEADLINE_FONT, fontWeight: 700 },
      button: { textTransform: 'none', fontWeight: 600 },
    },
    components: {
      MuiButton: { defaultProps: { disableElevation: true } },
      MuiTooltip: { defaultProps: { arrow: true } },
    },
  });
}
