/**
 * The built page in Debian's Chromium, served by a small static server, with the fake host of the
 * unit tests answering its calls from this process.
 */
import { createServer, type Server } from 'node:http';
import { lstatSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { build } from 'vite';
import { afterAll, beforeAll } from 'vitest';
import type { EventMap, EventName } from '../src/ipc/commands';
import type { TransferJob, TransferUpdate } from '../src/ipc/records';
import { FakeHost, type Handlers, type memoryBackEnd } from '../tests/support/fakeHost';

const CHROMIUM = '/usr/bin/chromium';
const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
};

/**
 * Where screenshots go: $AV_ARTIFACTS_DIR/screenshots/page, else the same under a folder of the running
 * user's in the temp folder, as the window tests do; never the source or build folder, which a
 * normal user running the tests of a root-made build cannot write.
 */
function screenshotDir(): string {
  let artifacts = process.env.AV_ARTIFACTS_DIR;
  if (!artifacts) {
    artifacts = join(tmpdir(), `ambervault-tests-of-${userInfo().username}`);
    mkdirSync(artifacts, { recursive: true, mode: 0o700 });
    // A shared temp folder: another user's folder (or link) of that name is never written into.
    const info = lstatSync(artifacts);
    if (!info.isDirectory() || info.uid !== process.getuid?.()) throw new Error(`${artifacts} is not a folder of this user's; set AV_ARTIFACTS_DIR`);
  }
  const dir = join(resolve(artifacts), 'screenshots', 'page');
  mkdirSync(dir, { recursive: true });
  return dir;
}

/**
 * The page's files: the build's own when given, else a fresh build. `entry` builds another HTML page
 * of the project instead (a test page), like the app with its chunks and workers.
 */
async function pageFiles(entry?: string): Promise<{ dir: string; cleanup(): void }> {
  const given = process.env.AV_PAGE_DIST;
  if (given && !entry) {
    if (!statSync(join(given, 'index.html'), { throwIfNoEntry: false }))
      throw new Error(`AV_PAGE_DIST=${given} holds no built page (index.html)`);
    return { dir: given, cleanup: () => {} };
  }
  const dir = mkdtempSync(join(tmpdir(), 'page-dist-'));
  const input = entry ? { rolldownOptions: { input: join(process.cwd(), entry) } } : {};
  await build({ root: process.cwd(), configLoader: 'runner', logLevel: 'error', build: { outDir: dir, emptyOutDir: true, ...input } });
  return { dir, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

/** Serves the files like the program's asset table: exact path, then ".html", then the root page. */
function serve(dir: string): Promise<{ server: Server; origin: string }> {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname);
    const candidates = [path, `${path}.html`, '/index.html'].map((p) => join(dir, p));
    const file = candidates.find((p) => p.startsWith(dir) && statSync(p, { throwIfNoEntry: false })?.isFile());
    if (!file) {
      response.writeHead(500).end('asset not found');
      return;
    }
    response.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  return new Promise((done) =>
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      done({ server, origin: `http://127.0.0.1:${port}` });
    }),
  );
}

async function launch(): Promise<{ context: BrowserContext; close(): Promise<void> }> {
  if (!statSync(CHROMIUM, { throwIfNoEntry: false })) throw new Error(`${CHROMIUM} is missing: install Debian's chromium`);
  const profile = mkdtempSync(join(tmpdir(), 'page-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport: { width: 1280, height: 800 },
    locale: 'en-US',
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface ServedApp {
  /** Where the page is served, e.g. "http://127.0.0.1:41234". */
  readonly origin: string;
  readonly context: BrowserContext;
}

/**
 * For one test file: the page built and served and Chromium started before its tests, all stopped
 * after them. The fields are there once the tests run.
 */
export function servedApp(entry?: string): ServedApp {
  const app = { origin: '', context: undefined as unknown as BrowserContext };
  let server: Server | undefined;
  let closeBrowser: (() => Promise<void>) | undefined;
  let cleanup: (() => void) | undefined;
  beforeAll(async () => {
    const files = await pageFiles(entry);
    cleanup = files.cleanup;
    const served = await serve(files.dir);
    server = served.server;
    app.origin = served.origin;
    const browser = await launch();
    app.context = browser.context;
    closeBrowser = browser.close;
  });
  afterAll(async () => {
    await closeBrowser?.();
    server?.close();
    cleanup?.();
  });
  return app;
}

// The host object as the program injects it, answering through this process.
const BRIDGE = `
(() => {
  const listeners = new Map();
  const call = (kind, name, args) => window.__fakeHostCall(kind, name, JSON.stringify(args ?? {})).then((reply) => {
    if (reply.ok) return reply.value;
    throw reply.error;
  });
  window.__AMBERVAULT__ = {
    invoke: (cmd, args) => call('command', cmd, args),
    listen(event, cb) {
      const list = listeners.get(event) ?? [];
      listeners.set(event, [...list, cb]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((l) => l !== cb));
    },
    appVersion: () => call('host', 'appVersion', []),
    appDataDir: () => call('host', 'appDataDir', []),
    confirm: (...args) => call('host', 'confirm', args),
    readClipboardText: () => call('host', 'readClipboardText', []),
    writeClipboardText: (...args) => call('host', 'writeClipboardText', args),
    openUrl: (...args) => call('host', 'openUrl', args),
    open: (...args) => call('host', 'open', args),
    save: (...args) => call('host', 'save', args),
  };
  window.__fakeEmit = (event, payload) => {
    for (const listener of listeners.get(event) ?? []) {
      try { listener(payload); } catch (error) { console.error(error); }
    }
  };
})();
`;

export interface PageOptions {
  language?: 'en' | 'vi';
  theme?: 'light' | 'dark';
  storage?: Record<string, unknown>;
}

/** A page of the app with a fake host; stored choices are set before the page's scripts run. */
export async function openApp(context: BrowserContext, handlers: Handlers, options: PageOptions = {}) {
  const host = new FakeHost(handlers);
  const page = await context.newPage();
  await page.exposeFunction('__fakeHostCall', async (kind: string, name: string, argsText: string) => {
    try {
      const args = JSON.parse(argsText) as unknown;
      if (kind === 'command') return { ok: true, value: (await host.invoke(name, args as Record<string, unknown>)) ?? null };
      const bridge = host.bridge() as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>;
      const fn = bridge[name];
      if (!fn) return { ok: false, error: `${name} is not available` };
      return { ok: true, value: (await fn(...(args as unknown[]))) ?? null };
    } catch (error) {
      return { ok: false, error: error instanceof Error ? error.message : error };
    }
  });
  const storage: Record<string, unknown> = { ...options.storage };
  if (options.language) storage['ambrel-data-language'] = { state: { preference: options.language, system: 'en' }, version: 0 };
  if (options.theme)
    storage['ambrel-data-app-v2'] = {
      state: { themeMode: options.theme, sidebarOpen: true, sidebarWidth: 280, discoveredRegions: {} },
      version: 1,
    };
  await page.addInitScript(BRIDGE);
  await page.addInitScript((entries) => {
    // Seeded once per tab, so that a reload shows what the page stored itself.
    if (sessionStorage.getItem('seeded')) return;
    localStorage.clear();
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, JSON.stringify(value));
    sessionStorage.setItem('seeded', '1');
  }, storage);
  const emit = <E extends EventName>(event: E, payload: EventMap[E]) =>
    page.evaluate(([e, p]) => (window as unknown as { __fakeEmit(e: unknown, p: unknown): void }).__fakeEmit(e, p), [event, payload] as const);
  return { page, host, emit };
}

type Emit = <E extends EventName>(event: E, payload: EventMap[E]) => Promise<void>;

/** Transfer events as the back end sends them: its list already says what each event says. */
export function transferEvents(backEnd: ReturnType<typeof memoryBackEnd>, emit: Emit) {
  return {
    async added(job: TransferJob): Promise<void> {
      backEnd.transfers.added(job);
      await emit('transfer-added', job);
    },
    async updated(update: TransferUpdate): Promise<void> {
      backEnd.transfers.updated(update);
      await emit('transfer-update', update);
    },
  };
}

/** Waits for the page's transitions to end; endless ones (spinners) are left running. */
export async function animationsDone(page: Page): Promise<void> {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((animation) => animation.effect?.getComputedTiming().endTime !== Infinity)
        .map((animation) => animation.finished.catch(() => undefined)),
    ),
  );
}

/**
 * The page as <screenshots>/<name>.png. Transitions are shown at their end (Playwright fast-forwards
 * them) rather than waited through, which would draw every frame of them in software; endless ones
 * (spinners) are shown at their start.
 */
export async function shot(page: Page, name: string): Promise<void> {
  await page.screenshot({ path: join(screenshotDir(), `${name}.png`), animations: 'disabled' });
}
