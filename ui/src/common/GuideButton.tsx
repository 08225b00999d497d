import HelpOutlineIcon from '@mui/icons-material/HelpOutlineOutlined';
import { IconButton, Tooltip, type SxProps, type Theme } from '@mui/material';
import { useNavigate, type NavigateFunction } from 'react-router';
import { useT } from '../i18n/translate';
import { useGuideStore } from './stores/guide';

/** Opens the user guide, at the given section when there is one. */
export function openGuide(navigate: NavigateFunction, section?: string): void {
  if (section) useGuideStore.getState().setSection(section);
  void navigate('/guide');
}

/** The small help icon beside a page title that opens the guide at that page's section. */
export function GuideButton({ section, sx }: { section: string; sx?: SxProps<Theme> }) {
  const t = useT();
  const navigate = useNavigate();
  return (
    <Tooltip title={t('Open the guide')}>
      <IconButton size="small" aria-label={t('Open the guide')} data-guide-section={section} onClick={() => openGuide(navigate, section)} sx={sx}>
        <HelpOutlineIcon fontSize="small" />
      </IconButton>
    </Tooltip>
  );
}
