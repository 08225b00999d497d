/**
 * A stand-in for the desktop host, typed by the same command map as the page's client, with a
 * small in-memory back end for profiles and transfers.
 */
import type { ArgsOf, CommandName, EventMap, EventName, ResultOf } from '../../src/ipc/commands';
import type { HostBridge } from '../../src/ipc/host';
import type { Profile, TransferJob, TransferUpdate } from '../../src/ipc/records';
import { pendingJob } from '../../src/common/stores/pendingJob';

type Args<K extends CommandName> = ArgsOf<K> & { expectedProfileId?: string | null };
export type Handlers = { [K in CommandName]?: (args: Args<K>) => ResultOf<K> | Promise<ResultOf<K>> };

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeHost {
  readonly calls: Call[] = [];
  private readonly listeners = new Map<string, Array<(payload: unknown) => void>>();
  /** Confirmation dialogs answer this. */
  confirmAnswer = true;
  clipboard: string | null = null;
  openedUrls: string[] = [];
  /** What the next open and save dialogs answer, first in, first out; an empty list answers a cancel. */
  dialogAnswers: { open: Array<string | null>; save: Array<string | null> } = { open: [], save: [] };
  /** The options each open or save dialog was shown with. */
  dialogs: Array<{ kind: 'open' | 'save'; options: unknown }> = [];

  constructor(public handlers: Handlers) {}

  invoke = async (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    this.calls.push({ cmd, args });
    const handler = this.handlers[cmd as CommandName] as ((a: unknown) => unknown) | undefined;
    if (!handler) throw `Command ${cmd} not found`;
    return handler(args);
  };

  listen = (event: string, cb: (payload: unknown) => void): (() => void) => {
    this.listeners.set(event, [...(this.listeners.get(event) ?? []), cb]);
    return () => this.listeners.set(event, (this.listeners.get(event) ?? []).filter((l) => l !== cb));
  };

  emit<E extends EventName>(event: E, payload: EventMap[E]): void {
    for (const listener of this.listeners.get(event) ?? []) listener(payload);
  }

  callsOf(cmd: CommandName): Call[] {
    return this.calls.filter((call) => call.cmd === cmd);
  }

  bridge(): HostBridge {
    return {
      invoke: this.invoke,
      listen: this.listen,
      appVersion: async () => '0.1.20',
      appDataDir: async () => '/home/user/.local/share/cloud.ambrel.data',
      confirm: async () => this.confirmAnswer,
      readClipboardText: async () => this.clipboard,
      writeClipboardText: async (text: string) => {
        this.clipboard = text;
      },
      openUrl: async (url: string) => {
        this.openedUrls.push(url);
      },
      open: async (options?: unknown) => {
        this.dialogs.push({ kind: 'open', options });
        return this.dialogAnswers.open.shift() ?? null;
      },
      save: async (options?: unknown) => {
        this.dialogs.push({ kind: 'save', options });
        return this.dialogAnswers.save.shift() ?? null;
      },
    };
  }
}

export function makeProfile(fields: Partial<Profile> & { id: string; name: string }): Profile {
  return {
    public_urls: { base_url: '', include_bucket: false, bucket_overrides: {} },
    secret_ref: null,
    credential_type: { type: 'CustomEndpoint', endpoint_url: 'http://127.0.0.1:9000', access_key_id: 'AKIA' },
    region: 'us-east-1',
    path_style: true,
    is_default: false,
    created_at: null,
    updated_at: null,
    ...fields,
  };
}

export function makeJob(fields: Partial<TransferJob> & { id: string }): TransferJob {
  return pendingJob({
    profile_id: 'p1',
    bucket: 'photos',
    bucket_region: 'us-east-1',
    key: `${fields.id}.jpg`,
    transfer_type: 'Upload',
    total_bytes: 1000,
    created_at: 1_700_000_000_000,
    ...fields,
  });
}

/** Profiles and transfers kept in memory, answering as the back end does. */
export function memoryBackEnd(start: { profiles?: Profile[]; active?: string | null; locked?: string[]; jobs?: TransferJob[] } = {}) {
  const state = {
    profiles: [...(start.profiles ?? [])],
    active: start.active ?? null,
    locked: [...(start.locked ?? [])],
    jobs: [...(start.jobs ?? [])],
    settings: { maxConcurrency: 5, parts: 4, bytesPerSecond: 0 },
    language: 'en',
  };
  let counter = 0;
  const find = (id: string) => {
    const profile = state.profiles.find((p) => p.id === id);
    if (!profile) throw `Profile not found: ${id}`;
    return profile;
  };
  const strip = (profile: Profile): Profile => {
    const credential = { ...profile.credential_type };
    if ('secret_access_key' in credential) delete credential.secret_access_key;
    return { ...profile, credential_type: credential };
  };
  const handlers: Handlers = {
    get_system_language: () => 'en',
    set_ui_language: ({ language }) => {
      state.language = language;
      return null;
    },
    get_log_file_info: () => ({
      log_file_path: '/home/user/.local/share/cloud.ambrel.data/logs/ambervault.log',
      panic_log_path: '/home/user/.local/share/cloud.ambrel.data/panic.log',
      panic_log_exists: false,
    }),
    list_profiles: () => [...state.profiles].sort((a, b) => a.name.localeCompare(b.name)).map(strip),
    get_profile: ({ id }) => strip(find(id)),
    get_active_profile: () => (state.active ? strip(find(state.active)) : null),
    set_active_profile: ({ id }) => {
      find(id);
      state.active = id;
      return null;
    },
    add_profile: ({ profile }) => {
      if (state.profiles.some((p) => p.name === profile.name)) throw `Profile already exists: ${profile.name}`;
      const saved = { ...profile, id: `profile-${++counter}` } as Profile;
      state.profiles.push(saved);
      if (state.profiles.length === 1) state.active = saved.id;
      return strip(saved);
    },
    update_profile: ({ id, profile }) => {
      find(id);
      const saved = { ...profile, id } as Profile;
      state.profiles = state.profiles.map((p) => (p.id === id ? saved : p));
      state.locked = state.locked.filter((l) => l !== id);
      return strip(saved);
    },
    delete_profile: ({ id }) => {
      find(id);
      state.profiles = state.profiles.filter((p) => p.id !== id);
      if (state.active === id) state.active = state.profiles[0]?.id ?? null;
      return null;
    },
    list_locked_profiles: () => [...state.locked],
    test_connection: () => ({ success: true, message: 'Connected successfully! Found 2 bucket(s)', region: 'us-east-1', bucket_count: 2 }),
    get_endpoint_policy: () => ({
      ambrel_endpoints: ['https://s3.ambrel.cloud'],
      default_endpoint: 'https://s3.ambrel.cloud',
      custom_endpoints: true,
      aws_profiles: false,
    }),
    list_buckets_with_regions: () =>
      state.active
        ? ['backups', 'photos'].map((name) => ({
            name,
            region: 'us-east-1',
            creation_date: null,
            object_count: null,
            total_size: null,
            total_size_formatted: null,
          }))
        : [],
    refresh_s3_client: () => null,
    list_transfers: () => [...state.jobs],
    cancel_transfer: ({ jobId }) => {
      state.jobs = state.jobs.map((j) => (j.id === jobId ? { ...j, status: 'Cancelled', finished_at: Date.now() } : j));
      return true;
    },
    retry_transfer: () => null,
    remove_transfer: ({ jobId }) => {
      state.jobs = state.jobs.filter((j) => j.id !== jobId);
      return true;
    },
    clear_completed_transfers: () => {
      const before = state.jobs.length;
      state.jobs = state.jobs.filter((j) => j.status === 'Pending' || j.status === 'InProgress');
      return before - state.jobs.length;
    },
    set_transfer_concurrency: ({ maxConcurrency }) => {
      state.settings.maxConcurrency = maxConcurrency;
      return null;
    },
    set_transfer_part_concurrency: ({ parts }) => {
      state.settings.parts = parts;
      return null;
    },
    set_transfer_bandwidth: ({ bytesPerSecond }) => {
      state.settings.bytesPerSecond = bytesPerSecond;
      return null;
    },
    sync_list_jobs: () => [],
    get_desktop_integration: () => ({ context_menu: false, start_at_login: false, translocated: false, platform: 'linux' }),
    set_desktop_integration: ({ contextMenu, startAtLogin }) => ({
      context_menu: contextMenu,
      start_at_login: startAtLogin,
      translocated: false,
      platform: 'linux',
    }),
    list_pinned_destinations: () => [],
    unpin_destination: () => false,
    list_quick_upload_requests: () => [],
    ambrel_account_info: () => ({ configured: false }),
  };
  // The back end's list holds what a transfer event says before the event goes out, so that a
  // list read at any moment agrees with the events.
  const transfers = {
    added(job: TransferJob): void {
      state.jobs = [...state.jobs.filter((j) => j.id !== job.id), job];
    },
    updated(update: TransferUpdate): void {
      state.jobs = state.jobs.map((job) =>
        job.id === update.job_id
          ? {
              ...job,
              status: update.status,
              processed_bytes: update.processed_bytes,
              total_bytes: update.total_bytes,
              bytes_per_second: update.status === 'InProgress' ? (update.bytes_per_second ?? 0) : 0,
              phase: update.phase ?? job.phase,
              finished_at: update.finished_at,
            }
          : job,
      );
    },
  };
  return { state, handlers, transfers };
}
