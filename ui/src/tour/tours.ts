export interface TourCue {
  id: string;
  component?: string;
  subcomponent?: string;
  optional?: boolean;
}

export interface TourStep {
  id: string;
  route?: string;
  component?: string;
  subcomponent?: string;
  cues: TourCue[];
}

export interface Tour {
  id: string;
  version: number;
  autoStart: boolean;
  steps: TourStep[];
}

/** The walk through the main window that starts by itself once for a new user. */
export const OVERVIEW_TOUR: Tour = {
  id: 'overview',
  version: 1,
  autoStart: true,
  steps: [
    { id: 'welcome', cues: [{ id: 'intro' }, { id: 'controls' }] },
    {
      id: 'topBar',
      component: 'TopBar',
      cues: [
        { id: 'account', subcomponent: 'ProfileSelector', optional: true },
        { id: 'search', subcomponent: 'GlobalSearch', optional: true },
        { id: 'appearance', subcomponent: 'AppearanceControls' },
      ],
    },
    {
      id: 'sidebar',
      component: 'Sidebar',
      cues: [
        { id: 'nav', subcomponent: 'SidebarNav' },
        { id: 'buckets', subcomponent: 'BucketList', optional: true },
        { id: 'more', subcomponent: 'SidebarFooter' },
      ],
    },
    {
      id: 'home',
      route: '/',
      component: 'Dashboard',
      cues: [
        { id: 'start', subcomponent: 'HomeStart' },
        { id: 'rule', subcomponent: 'BackupRule' },
        { id: 'status', subcomponent: 'BackupStatus' },
      ],
    },
    { id: 'transfers', component: 'StatusBar', cues: [{ id: 'bar' }, { id: 'resume', subcomponent: 'TransferStatus' }] },
    {
      id: 'backup',
      route: '/sync',
      component: 'BackupPage',
      subcomponent: 'BackupHeader',
      cues: [
        { id: 'page', subcomponent: 'BackupHeader' },
        { id: 'newPlan', subcomponent: 'NewPlanButton' },
        { id: 'guard', subcomponent: 'BackupIntro' },
        { id: 'restore', subcomponent: 'RestoreButton' },
        { id: 'key', component: 'BackupPage' },
      ],
    },
    { id: 'closing', cues: [{ id: 'where', component: 'Sidebar', subcomponent: 'SidebarFooter' }, { id: 'done' }] },
  ],
};

export const TOURS: Tour[] = [OVERVIEW_TOUR];

export const tourById = (id: string | null) => TOURS.find((tour) => tour.id === id);

export const clipId = (tourId: string, stepId: string, cueId: string) => `${tourId}.${stepId}.${cueId}`;
