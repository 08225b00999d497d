import { Box, CircularProgress, Drawer, useMediaQuery } from '@mui/material';
import { Suspense, lazy, memo, useCallback, useEffect, useRef, useState } from 'react';
import { Outlet, useLocation, useNavigate } from 'react-router';
import { accountHome, SignInDialog } from '../account/SignInDialog';
import { Welcome } from '../account/Welcome';
import { useAmbrelStore } from '../common/cloudAccount/store';
import { openGuide as openGuideAt } from '../common/GuideButton';
import { useProfileStore } from '../common/stores/profiles';
import { TransferPanel } from '../transfers/TransferPanel';
import { AboutDialog } from './AboutDialog';
import { ConnectScreen } from './ConnectScreen';
import { PAGES_WITHOUT_PROFILE, STATUS_BAR_HEIGHT, TRANSFER_PANEL_SPACE_VAR } from '../common/constants';
import { Sidebar, SIDEBAR_WIDTH } from './Sidebar';
import { StatusBar } from './StatusBar';
import { useShellStartup } from './startup';
import { Toasts } from '../common/Toasts';
import { TOP_BAR_HEIGHT, TopBar } from './TopBar';
import { useModeStore } from './mode';
import { usePagePlace } from './pagePlace';
import { useProfileDialogStore } from '../common/profileDialog';
import { isDesktopApp } from '../ipc/host';
import { QuickUploadDialog } from '../quickUpload/QuickUploadDialog';
import { UpdatePrompts } from '../update/UpdatePrompts';
import { useTourAutoStart } from '../tour/autoStart';
import { useTourStore } from '../tour/store';
import { OVERVIEW_TOUR } from '../tour/tours';

// The welcome screen gives way to the shell before the tour starts over it.
const WELCOME_TOUR_DELAY_MS = 600;

const ProfileDialog = lazy(() => import('../profiles/ProfileDialog'));
// Loaded when a tour starts, so the first paint does not wait for it.
const TourPlayer = lazy(async () => ({ default: (await import('../tour/TourPlayer')).TourPlayer }));

function PageSpinner() {
  return (
    <Box sx={{ display: 'flex', justifyContent: 'center', py: 8 }}>
      <CircularProgress />
    </Box>
  );
}

const Overlays = memo(function Overlays() {
  const { open, profile, hide } = useProfileDialogStore();
  const tourRunning = useTourStore((s) => s.tourId !== null);
  return (
    <>
      {open ? (
        <Suspense fallback={null}>
          <ProfileDialog open={open} profile={profile} onClose={hide} />
        </Suspense>
      ) : null}
      <SignInDialog />
      {tourRunning ? (
        <Suspense fallback={null}>
          <TourPlayer />
        </Suspense>
      ) : null}
      {isDesktopApp() ? <QuickUploadDialog /> : null}
      <Toasts />
    </>
  );
});

/** The frame around every page, or the first-run welcome. */
export function AppShell() {
  const navigate = useNavigate();
  const location = useLocation();
  const narrow = useMediaQuery('(max-width:900px)');
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const pageArea = useRef<HTMLElement>(null);
  const pagePlace = usePagePlace(pageArea);

  const openGuide = useCallback((section?: string) => openGuideAt(navigate, section), [navigate]);
  const openGuideHere = useCallback(() => openGuide(), [openGuide]);
  const { profilesLoaded, hasPlans } = useShellStartup(openGuideHere);

  const profileCount = useProfileStore((s) => s.profiles.length);
  const status = useAmbrelStore((s) => s.status);
  const welcomeDone = useAmbrelStore((s) => s.welcomeDone);
  const setWelcomeDone = useAmbrelStore((s) => s.setWelcomeDone);
  const settled = profilesLoaded && hasPlans !== null && status !== 'unknown';
  const hasSomething = profileCount > 0 || hasPlans === true || status === 'signedIn';

  useEffect(() => {
    if (settled && hasSomething && !welcomeDone) setWelcomeDone(true);
  }, [settled, hasSomething, welcomeDone, setWelcomeDone]);

  useEffect(() => {
    useModeStore.getState().seen(location.pathname, location.search);
  }, [location.pathname, location.search]);

  // First landing: a signed-in user who starts on "/" goes to the account home once the projects are known.
  const projectsState = useAmbrelStore((s) => s.projectsState);
  const landed = useRef(false);
  const [landingDone, setLandingDone] = useState(false);
  useEffect(() => {
    if (landed.current || !settled) return;
    if (status === 'signedIn' && projectsState !== 'ready' && projectsState !== 'error') return;
    landed.current = true;
    setLandingDone(true);
    // The window opens the page as "/index.html", which stands for "/".
    if (status === 'signedIn' && ['/', '/index.html'].includes(location.pathname)) void navigate(accountHome(), { replace: true });
  }, [settled, status, projectsState, location.pathname, navigate]);

  useTourAutoStart(profilesLoaded && landingDone);
  const startTourFromWelcome = useCallback(() => {
    void navigate('/');
    setTimeout(() => useTourStore.getState().start(OVERVIEW_TOUR.id), WELCOME_TOUR_DELAY_MS);
  }, [navigate]);

  useEffect(() => {
    if (narrow) setDrawerOpen(false);
  }, [narrow]);

  // Stable, so that the frame's parts are not drawn again each time the shell's start-up state changes.
  const toggleNavigation = useCallback(() => setDrawerOpen((open) => !open), []);
  const closeDrawerWhenNarrow = useCallback(() => narrow && setDrawerOpen(false), [narrow]);
  const openAbout = useCallback(() => setAboutOpen(true), []);
  const closeAbout = useCallback(() => setAboutOpen(false), []);

  if (settled && !hasSomething && !welcomeDone) {
    return (
      <>
        <Welcome onGuide={openGuideHere} onTour={startTourFromWelcome} />
        <Overlays />
      </>
    );
  }

  const page = !profilesLoaded ? (
    <PageSpinner />
  ) : profileCount > 0 || PAGES_WITHOUT_PROFILE.includes(location.pathname) ? (
    <Suspense fallback={<PageSpinner />}>
      <Outlet />
    </Suspense>
  ) : (
    <ConnectScreen onGuide={openGuide} />
  );

  const sidebar = (
    <Sidebar onNavigate={closeDrawerWhenNarrow} onAbout={openAbout} onGuide={openGuideHere} />
  );

  return (
    <Box sx={{ height: '100vh', bgcolor: 'background.default' }} data-component="AppShell">
      <TopBar narrow={narrow} onToggleNavigation={toggleNavigation} />
      <Drawer
        variant={narrow ? 'temporary' : 'permanent'}
        open={narrow ? drawerOpen : true}
        onClose={() => setDrawerOpen(false)}
        slotProps={{
          paper: {
            sx: {
              width: SIDEBAR_WIDTH,
              top: narrow ? 0 : TOP_BAR_HEIGHT,
              bottom: narrow ? 0 : STATUS_BAR_HEIGHT,
              height: 'auto',
              pt: narrow ? `${TOP_BAR_HEIGHT}px` : 0,
            },
          },
        }}
      >
        {sidebar}
      </Drawer>
      <Box
        component="main"
        ref={pageArea}
        sx={{
          position: 'fixed',
          top: TOP_BAR_HEIGHT,
          bottom: STATUS_BAR_HEIGHT,
          left: narrow ? 0 : SIDEBAR_WIDTH,
          // While the transfer panel shows, the page gives up only the panel's width, keeping its full
          // height, so that nothing on it sits under the panel.
          right: `var(${TRANSFER_PANEL_SPACE_VAR}, 0px)`,
          overflow: 'auto',
        }}
      >
        {isDesktopApp() ? <UpdatePrompts /> : null}
        {page}
      </Box>
      {pagePlace}
      <StatusBar />
      <TransferPanel />
      <AboutDialog open={aboutOpen} onClose={closeAbout} />
      <Overlays />
    </Box>
  );
}
