import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { isDesktopApp } from '../ipc/host';
import { persistedStorage } from '../base/browserStorage';
import { accountApi, type Claims, type SignInStep } from './accountApi';

export type AccountStatus = 'unknown' | 'signedOut' | 'signedIn' | 'forbidden';
export type Standing = 'admin' | 'member' | 'nothing' | 'blocked' | 'error';

export interface ProjectEntry {
  project: { id: string; name?: string };
  standing: Standing;
}

interface AmbrelState {
  configured: boolean;
  status: AccountStatus;
  claims: Claims | null;
  projects: ProjectEntry[];
  projectsState: 'idle' | 'loading' | 'ready' | 'error';
  projectIds: Record<string, string>;
  keepSignedIn: boolean;
  welcomeDone: boolean;
  showAdvanced: boolean;
  signInOpen: boolean;
  orgByEmail: Record<string, string>;
  init(): Promise<void>;
  applyStep(step: SignInStep): Promise<void>;
  signOut(): Promise<void>;
  sessionLost(): void;
  rememberedOrganization(email: string): string | undefined;
  forgetOrganization(email: string): void;
  openSignIn(): void;
  closeSignIn(): void;
  setKeepSignedIn(keep: boolean): void;
  setWelcomeDone(done: boolean): void;
  setShowAdvanced(show: boolean): void;
}

const emailKey = (email: string) => email.trim().toLowerCase();

let initOnce: Promise<void> | null = null;

/** The cloud account: sign-in state in memory, the user's choices persisted. */
export const useAmbrelStore = create<AmbrelState>()(
  persist(
    (set, get) => ({
      configured: false,
      status: 'unknown',
      claims: null,
      projects: [],
      projectsState: 'idle',
      projectIds: {},
      keepSignedIn: false,
      welcomeDone: false,
      showAdvanced: false,
      signInOpen: false,
      orgByEmail: {},
      init: () => {
        initOnce ??= (async () => {
          if (!isDesktopApp()) {
            set({ configured: false, status: 'signedOut' });
            return;
          }
          try {
            const info = await accountApi.info();
            set({ configured: Boolean(info.configured) });
            if (!info.configured) {
              set({ status: 'signedOut' });
              return;
            }
            const restored = await accountApi.restore().catch(() => null);
            if (restored) await get().applyStep(restored);
            if (get().status === 'forbidden') get().openSignIn();
            if (get().status === 'unknown') set({ status: 'signedOut' });
          } catch (error) {
            console.warn('Ambrel account unavailable:', error);
            set({ status: 'signedOut' });
          }
        })();
        return initOnce;
      },
      applyStep: async (step) => {
        if (step.signedIn) {
          const claims = { ...step.claims };
          set({
            status: 'signedIn',
            claims,
            signInOpen: false,
            projects: [],
            projectsState: 'idle',
          });
          if (claims.email && claims.org_id)
            set((s) => ({ orgByEmail: { ...s.orgByEmail, [emailKey(claims.email ?? '')]: claims.org_id ?? '' } }));
        } else if (step.step === 'forbidden') {
          set({ status: 'forbidden', claims: null });
        }
      },
      signOut: async () => {
        try {
          await accountApi.logout();
        } catch (error) {
          console.warn('Sign-out failed:', error);
        }
        get().sessionLost();
      },
      sessionLost: () => set({ status: 'signedOut', claims: null, projects: [], projectsState: 'idle' }),
      rememberedOrganization: (email) => get().orgByEmail[emailKey(email)],
      forgetOrganization: (email) =>
        set((s) => {
          const orgByEmail = { ...s.orgByEmail };
          delete orgByEmail[emailKey(email)];
          return { orgByEmail };
        }),
      openSignIn: () => set({ signInOpen: true }),
      closeSignIn: () => set({ signInOpen: false }),
      setKeepSignedIn: (keepSignedIn) => set({ keepSignedIn }),
      setWelcomeDone: (welcomeDone) => set({ welcomeDone }),
      setShowAdvanced: (showAdvanced) => set({ showAdvanced }),
    }),
    {
      name: 'ambrel-data-account',
      version: 0,
      storage: persistedStorage(),
      partialize: ({ projectIds, keepSignedIn, welcomeDone, showAdvanced, orgByEmail }) => ({
        projectIds,
        keepSignedIn,
        welcomeDone,
        showAdvanced,
        orgByEmail,
      }),
    },
  ),
);

/** The current project: the remembered one among those the user may use, else the first. */
export function currentProject(state: Pick<AmbrelState, 'projects' | 'projectIds' | 'claims'>): ProjectEntry | undefined {
  const usable = state.projects.filter((p) => ['admin', 'member', 'blocked'].includes(p.standing));
  const remembered = state.claims?.sub ? state.projectIds[state.claims.sub] : undefined;
  return usable.find((p) => p.project.id === remembered) ?? usable[0] ?? state.projects[0];
}

export function displayName(claims: Claims | null | undefined): string {
  if (!claims) return '';
  const full = [claims.given_name, claims.family_name].filter(Boolean).join(' ');
  return claims.name || full || claims.preferred_username || claims.email || '';
}

export function organizationName(claims: Claims | null | undefined): string {
  return claims?.org_name || claims?.organization || '';
}
