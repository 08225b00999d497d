import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { isDesktopApp } from '../../ipc/host';
import { persistedStorage } from '../../base/browserStorage';
import { accountApi, type Claims, type SignInStep } from './accountApi';
import { listOrganizations, storageApi, whenSessionLost, type Access, type Organization, type Project } from './cloudApi';
import { AmbrelError } from './errors';

export type AccountStatus = 'unknown' | 'signedOut' | 'signedIn' | 'forbidden';
export type Standing = 'admin' | 'member' | 'nothing' | 'blocked' | 'error';

export interface ProjectEntry {
  project: Project;
  access: Access | null;
  standing: Standing;
  error: AmbrelError | null;
}

export type SwitchResult = { ok: true } | { ok: false; reason: 'signedOut' | 'forbidden' | 'failed' };

/** A project's standing from its access answer. */
export function standingOf(access: Access): Standing {
  if (access.fullAccess) return 'admin';
  if (!access.enforced) return 'blocked';
  return (access.rules ?? []).some((rule) => rule.resourceType === 'bucket') ? 'member' : 'nothing';
}

const isNoSession = (error: unknown) => error instanceof AmbrelError && error.code === 'NO_SESSION';
const accessKey = (project: string, bucket: string, path: string) => [project, bucket, path].join('|');

interface AmbrelState {
  configured: boolean;
  status: AccountStatus;
  claims: Claims | null;
  projects: ProjectEntry[];
  projectsState: 'idle' | 'loading' | 'ready' | 'error';
  projectsError: AmbrelError | null;
  organizations: Organization[];
  access: Record<string, Access>;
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
  loadOrganizations(): Promise<void>;
  switchOrganization(id: string): Promise<SwitchResult>;
  loadProjects(): Promise<void>;
  selectProject(id: string): void;
  bucketAccess(projectId: string, bucket: string, path: string, force?: boolean): Promise<Access>;
  forgetAccess(): void;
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
      projectsError: null,
      organizations: [],
      access: {},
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
            const account = info.account as SignInStep | null | undefined;
            if (account?.signedIn) await get().applyStep(account);
            else {
              const restored = await accountApi.restore().catch(() => null);
              if (restored) await get().applyStep(restored);
            }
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
          const known = get().organizations.find((o) => o.id === claims.org_id);
          if (known) claims.org_name = known.name;
          set({
            status: 'signedIn',
            claims,
            signInOpen: false,
            access: {},
            projects: [],
            projectsError: null,
            projectsState: 'idle',
          });
          if (claims.email && claims.org_id)
            set((s) => ({ orgByEmail: { ...s.orgByEmail, [emailKey(claims.email ?? '')]: claims.org_id ?? '' } }));
          void get().loadOrganizations();
          await get().loadProjects();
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
        set({ projectsError: null });
      },
      sessionLost: () =>
        set({ status: 'signedOut', claims: null, projects: [], projectsState: 'idle', access: {}, organizations: [] }),
      loadOrganizations: async () => {
        try {
          const organizations = await listOrganizations();
          if (get().status !== 'signedIn') return;
          const claims = get().claims;
          const current = organizations.find((o) => o.id === claims?.org_id);
          set({ organizations, ...(claims && current ? { claims: { ...claims, org_name: current.name } } : {}) });
        } catch {
          // A lost session signs out through the client; the list is only a help otherwise.
        }
      },
      switchOrganization: async (id) => {
        if (get().claims?.org_id === id) return { ok: true };
        const step = await accountApi.switchOrganization(id);
        if (step.signedIn) {
          await get().applyStep(step);
          return { ok: true };
        }
        if (step.step === 'error') {
          if (step.error.status === 401 || step.error.code === 'NO_SESSION') {
            get().sessionLost();
            return { ok: false, reason: 'signedOut' };
          }
          return { ok: false, reason: step.error.status === 403 ? 'forbidden' : 'failed' };
        }
        get().sessionLost();
        return { ok: false, reason: 'signedOut' };
      },
      loadProjects: async () => {
        if (get().status !== 'signedIn') return;
        set({ projectsState: 'loading' });
        try {
          const projects = await storageApi.projects();
          const entries = await Promise.all(
            projects.map(async (project): Promise<ProjectEntry | null> => {
              try {
                const access = await storageApi.projectAccess(project.id);
                return { project, access, standing: standingOf(access), error: null };
              } catch (error) {
                if (error instanceof AmbrelError && error.status === 404) return null;
                const failure = error instanceof AmbrelError ? error : new AmbrelError(String(error), { status: 0, code: 'CLIENT' });
                return { project, access: null, standing: 'error', error: failure };
              }
            }),
          );
          if (get().status !== 'signedIn') return;
          set({
            projects: entries.filter((e): e is ProjectEntry => e !== null && e.standing !== 'nothing'),
            projectsState: 'ready',
            projectsError: null,
          });
        } catch (error) {
          if (isNoSession(error)) return;
          const failure = error instanceof AmbrelError ? error : new AmbrelError(String(error), { status: 0, code: 'CLIENT' });
          set({ projectsState: 'error', projectsError: failure });
        }
      },
      selectProject: (id) => {
        const subject = get().claims?.sub;
        if (!subject) return;
        set((s) => ({ projectIds: { ...s.projectIds, [subject]: id } }));
      },
      bucketAccess: async (projectId, bucket, path, force = false) => {
        const key = accessKey(projectId, bucket, path);
        const cached = get().access[key];
        if (cached && !force) return cached;
        const access = await storageApi.bucketAccess(projectId, bucket, path);
        set((s) => ({ access: { ...s.access, [key]: access } }));
        return access;
      },
      forgetAccess: () => set({ access: {} }),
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

whenSessionLost(() => useAmbrelStore.getState().sessionLost());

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

export function activeOrganizations(list: Organization[]): Organization[] {
  return list.filter((o) => o.status === 'active');
}

export function organizationName(claims: Claims | null | undefined): string {
  return claims?.org_name || claims?.organization || '';
}
