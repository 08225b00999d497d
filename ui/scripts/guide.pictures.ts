/**
 * Makes the user guide's pictures from the built page with the fake host, in English and
 * Vietnamese, as WebP under public/guide-assets/{language}/. Run: npm run guide:pictures
 */
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { expect, it } from 'vitest';
import { animationsDone, openApp, servedApp } from '../e2e/harness';
import type { Connection, ImageSource, Repository } from '../src/ipc/backupRecords';
import type { UpdateStateView } from '../src/ipc/commands';
import type { QuickUploadRequest, TransferJob } from '../src/ipc/records';
import { translate, type Language } from '../src/i18n/translate';
import { makeJob, makeProfile, memoryBackEnd, type Handlers } from '../tests/support/fakeHost';
import { backupBackEnd, blankState, guardReport, NOW, runRecord } from '../tests/support/fakeBackup';
import { plan, target } from '../tests/support/backupFixtures';
import { fakeCloud, sampleOrganizations } from '../tests/support/fakeCloud';
import { storageBackEnd, type StoredObject } from '../tests/support/fakeStorage';
import { englishLines } from './drawnText';

const served = servedApp();
const OUT = resolve(import.meta.dirname, '..', 'public', 'guide-assets');
const QUALITY = '70';

type Setup = 'fresh' | 's3' | 'backup' | 'guard' | 'encrypted' | 'images' | 'cloud' | 'signedOut' | 'quick' | 'update';
type Action =
  | ['click', string]
  | ['dblclick', string]
  | ['rightclick', string]
  | ['tab', string]
  | ['clickText', string]
  | ['open', string]
  | ['menu', string]
  | ['check', string]
  | ['fill', string, string]
  | ['scroll', string]
  | ['key', string]
  | ['image', string]
  | ['wait', string];

interface Scene {
  name: string;
  setup: Setup;
  path: string;
  actions?: Action[];
  /** Only the open dialog, or the element with this mark. */
  clip?: 'dialog' | string;
  dark?: boolean;
}

const FILE = (name: string) => `row:${name}`;

const SCENES: Scene[] = [
  { name: 'guide', setup: 's3', path: '/guide' },
  { name: 'update-ready', setup: 'update', path: '/', actions: [['wait', 'Restart to update']], clip: 'dialog' },
  { name: 'welcome', setup: 'fresh', path: '/index.html', actions: [['wait', 'How do you want to start?']] },
  { name: 'connect', setup: 'fresh', path: '/index.html', actions: [['click', 'Go in'], ['click', 'Connect with S3 keys'], ['click', 'Create profile']], clip: 'dialog' },
  {
    name: 'connect-other',
    setup: 'fresh',
    path: '/index.html',
    actions: [['click', 'Go in'], ['click', 'Connect with S3 keys'], ['click', 'Create profile'], ['open', 'Storage provider'], ['clickText', 'Other S3-compatible service (enter the endpoint)']],
    clip: 'dialog',
  },
  { name: 'profiles', setup: 's3', path: '/', actions: [['click', 'Office']] },
  { name: 'main-window', setup: 's3', path: '/bucket?name=photos' },
  { name: 'dark', setup: 's3', path: '/bucket?name=photos', dark: true },
  { name: 'account-sign-in', setup: 'signedOut', path: '/storage', actions: [['click', 'Sign in']], clip: 'dialog' },
  { name: 'account-shared', setup: 'cloud', path: '/shared' },
  { name: 'account-folder', setup: 'cloud', path: '/storage', actions: [['clickText', 'invoices']] },
  { name: 'account-storage', setup: 'cloud', path: '/storage' },
  { name: 'account-share', setup: 'cloud', path: '/storage', actions: [['click', 'Share']], clip: 'dialog' },
  { name: 'home', setup: 's3', path: '/' },
  { name: 'buckets', setup: 's3', path: '/?view=discovery' },
  { name: 'bucket-create', setup: 's3', path: '/?view=discovery', actions: [['click', 'Create bucket']], clip: 'dialog' },
  { name: 'folder-search', setup: 's3', path: '/bucket?name=photos', actions: [['fill', 'Search current folder...', 'report']] },
  { name: 'search', setup: 's3', path: '/search?q=report' },
  { name: 'favorites', setup: 's3', path: '/favorites' },
  { name: 'recent', setup: 's3', path: '/recent' },
  { name: 'upload-menu', setup: 's3', path: '/bucket?name=photos', actions: [['click', 'Upload']] },
  { name: 'url-import', setup: 's3', path: '/bucket?name=photos', actions: [['click', 'Upload'], ['menu', 'Import from URLs']], clip: 'dialog' },
  { name: 'downloads', setup: 's3', path: '/downloads' },
  { name: 'uploads', setup: 's3', path: '/uploads' },
  { name: 'quick-upload-pinned', setup: 'quick', path: '/', clip: 'dialog' },
  { name: 'quick-upload', setup: 'quick', path: '/', actions: [['clickText', 'Another destination']], clip: 'dialog' },
  { name: 'right-click-settings', setup: 's3', path: '/settings?view=advanced', actions: [['scroll', 'Right-click upload']] },
  { name: 'preview-text', setup: 's3', path: '/bucket?name=photos', actions: [['dblclick', FILE('notes.txt')], ['wait', '02:00']] },
  { name: 'preview-image', setup: 's3', path: '/bucket?name=photos', actions: [['dblclick', FILE('beach.png')], ['image', 'beach.png']] },
  { name: 'editor', setup: 's3', path: '/bucket?name=photos', actions: [['dblclick', FILE('notes.txt')], ['wait', '02:00'], ['clickText', 'Edit File']] },
  { name: 'file-menu', setup: 's3', path: '/bucket?name=photos', actions: [['rightclick', FILE('notes.txt')]] },
  { name: 'selection', setup: 's3', path: '/bucket?name=photos', actions: [['check', 'Select notes.txt'], ['check', 'Select report-2024.pdf']] },
  { name: 'new-folder', setup: 's3', path: '/bucket?name=photos', actions: [['click', 'New Folder']], clip: 'dialog' },
  { name: 'rename', setup: 's3', path: '/bucket?name=photos', actions: [['rightclick', FILE('notes.txt')], ['menu', 'Rename']], clip: 'dialog' },
  { name: 'delete', setup: 's3', path: '/bucket?name=photos', actions: [['rightclick', FILE('notes.txt')], ['menu', 'Delete']], clip: 'dialog' },
  { name: 'properties', setup: 's3', path: '/bucket?name=photos', actions: [['rightclick', FILE('notes.txt')], ['menu', 'Properties']], clip: 'dialog' },
  { name: 'versions', setup: 's3', path: '/bucket?name=photos', actions: [['rightclick', FILE('notes.txt')], ['menu', 'Version history']], clip: 'dialog' },
  { name: 'presigned', setup: 's3', path: '/bucket?name=photos', actions: [['rightclick', FILE('notes.txt')], ['menu', 'Get Presigned URL']], clip: 'dialog' },
  { name: 'public-url', setup: 's3', path: '/bucket?name=photos', actions: [['rightclick', FILE('notes.txt')], ['menu', 'Copy public URL']] },
  { name: 'permissions', setup: 's3', path: '/bucket?name=photos', actions: [['rightclick', FILE('notes.txt')], ['menu', 'Permissions']], clip: 'dialog' },
  {
    name: 'cross-copy',
    setup: 's3',
    path: '/bucket?name=photos',
    // Files copied under one profile and pasted under another.
    actions: [['check', 'Select notes.txt'], ['key', 'Control+c'], ['click', 'Office'], ['clickText', 'Archive'], ['clickText', 'backups'], ['wait', 'docs/'], ['key', 'Control+v'], ['wait', 'Copy between profiles']],
    clip: 'dialog',
  },
  { name: 'folder-sync-setup', setup: 's3', path: '/bucket?name=photos', actions: [['click', 'Upload'], ['menu', 'Sync local folder...']], clip: 'dialog' },
  { name: 'folder-sync', setup: 's3', path: '/bucket?name=photos', actions: [['click', 'Upload'], ['menu', 'Sync local folder...']], clip: 'dialog' },
  { name: 'backup', setup: 'backup', path: '/sync' },
  { name: 'connections', setup: 'backup', path: '/sync', actions: [['tab', 'Connections']] },
  { name: 'connection-sftp', setup: 'backup', path: '/sync', actions: [['tab', 'Connections'], ['click', 'Add connection']], clip: 'dialog' },
  { name: 'connection-cloud', setup: 'backup', path: '/sync', actions: [['tab', 'Connections'], ['click', 'Add connection'], ['open', 'Type'], ['clickText', 'OneDrive / SharePoint']], clip: 'dialog' },
  { name: 'plan-new', setup: 'backup', path: '/sync', actions: [['click', 'New plan']], clip: 'dialog' },
  { name: 'plan-destinations', setup: 'backup', path: '/sync', actions: [['click', 'New plan'], ['clickText', 'Folder on this computer'], ['scroll', 'How it is kept']], clip: 'dialog' },
  { name: 'plan-options', setup: 'backup', path: '/sync', actions: [['click', 'New plan'], ['clickText', 'Folder on this computer'], ['scroll', 'Schedule']], clip: 'dialog' },
  { name: 'plan-database', setup: 'backup', path: '/sync', actions: [['click', 'New plan'], ['clickText', 'PostgreSQL'], ['scroll', 'Database connection']], clip: 'dialog' },
  { name: 'plan-database-destination', setup: 'backup', path: '/sync', actions: [['click', 'New plan'], ['clickText', 'PostgreSQL'], ['scroll', 'Back up to ({count} destination(s))']], clip: 'dialog' },
  // New plans offer no server images in this build, so the picture is of a saved one, whose form stays.
  { name: 'plan-images', setup: 'images', path: '/sync', actions: [['click', 'Edit'], ['scroll', 'Run the commands with sudo']], clip: 'dialog' },
  { name: 'backup-plan-card', setup: 'backup', path: '/sync', actions: [['wait', 'Docs']] },
  { name: 'backup-history', setup: 'backup', path: '/sync', actions: [['tab', 'History']] },
  { name: 'guard', setup: 'guard', path: '/sync', actions: [['click', 'Review']], clip: 'dialog' },
  { name: 'restore-tab', setup: 'backup', path: '/sync', actions: [['tab', 'Restore']] },
  { name: 'restore-download', setup: 'backup', path: '/sync', actions: [['tab', 'Restore'], ['click', 'Restore or download']], clip: 'dialog' },
  { name: 'backup-321', setup: 'backup', path: '/sync', actions: [['scroll', '3-2-1 status']] },
  { name: 'save-key', setup: 'encrypted', path: '/sync', actions: [['wait', 'Save key file']] },
  { name: 'restore-encrypted', setup: 'encrypted', path: '/sync', actions: [['tab', 'Restore'], ['click', 'Restore an encrypted backup']], clip: 'dialog' },
  { name: 'import-key', setup: 'backup', path: '/sync', actions: [['tab', 'Restore'], ['click', 'Import key file']], clip: 'dialog' },
  { name: 'reports', setup: 'backup', path: '/sync', actions: [['tab', 'Central reports']] },
  { name: 'settings-appearance', setup: 's3', path: '/settings', actions: [['scroll', 'Appearance']] },
  { name: 'settings-updates', setup: 's3', path: '/settings', actions: [['scroll', 'Updates']] },
  { name: 'settings-performance', setup: 's3', path: '/settings?view=advanced', actions: [['scroll', 'Performance & Behavior']] },
  { name: 'settings-data', setup: 's3', path: '/settings?view=advanced', actions: [['scroll', 'Data & Storage']] },
  { name: 'about', setup: 's3', path: '/', actions: [['click', 'About']], clip: 'dialog' },
];

const at = (key: string, size: number): StoredObject => ({ key, size, lastModified: '2025-03-14T09:30:00Z', storageClass: 'STANDARD' });
const PHOTOS: StoredObject[] = [
  at('2024/', 0),
  at('invoices/', 0),
  at('beach.png', 1_843_200),
  at('notes.txt', 2_150),
  at('report-2024.pdf', 845_000),
  at('team.jpg', 2_400_000),
  at('budget.xlsx', 64_000),
  at('2024/trip.mov', 48_000_000),
];
// The text file shown in the preview and the editor, written by a user of the picture's language.
const NOTES: Record<Language, string> = {
  en: ['# Team notes', '', '- Photos of the March trip are in 2024/', '- Invoices go to invoices/ every Friday', '- Backups run daily at 02:00', ''].join('\n'),
  vi: ['# Ghi chú của nhóm', '', '- Ảnh chuyến đi tháng Ba nằm trong 2024/', '- Hóa đơn vào invoices/ mỗi thứ Sáu', '- Sao lưu chạy hằng ngày lúc 02:00', ''].join('\n'),
};
// Texts the back end sends stay in English in every language.
const BACK_END_TEXTS = guardReport().reasons;
const office = makeProfile({ id: 'p1', name: 'Office' });
const archive = makeProfile({ id: 'p2', name: 'Archive' });

function transferJobs(): TransferJob[] {
  return [
    makeJob({ id: 'u1', transfer_type: 'Upload', status: 'InProgress', bucket: 'photos', key: 'team.jpg', total_bytes: 2_400_000, transferred_bytes: 1_300_000 } as Partial<TransferJob> & { id: string }),
    makeJob({ id: 'u2', transfer_type: 'Upload', status: 'Completed', bucket: 'photos', key: 'notes.txt', total_bytes: 2_150, transferred_bytes: 2_150 } as Partial<TransferJob> & { id: string }),
    makeJob({ id: 'd1', transfer_type: 'Download', status: 'Completed', bucket: 'photos', key: 'report-2024.pdf', total_bytes: 845_000, transferred_bytes: 845_000 } as Partial<TransferJob> & { id: string }),
  ];
}

// What the update feed says about the new version, in the language of the picture.
const UPDATE_NOTES: Record<Language, string> = {
  en: 'Faster uploads of large folders.\nFixes the tray icon on dark panels.',
  vi: 'Tải lên thư mục lớn nhanh hơn.\nSửa biểu tượng khay trên thanh màu tối.',
};

function handlersFor(setup: Setup, language: Language): { handlers: Handlers; storage?: Record<string, unknown> } {
  if (setup === 'fresh') return { handlers: memoryBackEnd().handlers };
  if (setup === 'cloud' || setup === 'signedOut') {
    const cloud = fakeCloud({ organizations: sampleOrganizations(), signedIn: setup === 'cloud' });
    const account = { state: { projectIds: {}, keepSignedIn: false, welcomeDone: true, showAdvanced: false, orgByEmail: {} }, version: 0 };
    return { handlers: { ...memoryBackEnd().handlers, ...cloud.handlers }, storage: { 'ambrel-data-account': account } };
  }
  const memory = memoryBackEnd({ profiles: [office, archive], active: 'p1', jobs: transferJobs() });
  const storage = storageBackEnd({ photos: PHOTOS, backups: [at('docs/', 0)], 'team-share': [] });
  if (setup === 'update') {
    // The updater has downloaded a new version and asks to install it.
    const update: UpdateStateView = {
      current_version: '1.4.0',
      phase: { state: 'ready', version: '1.5.0', notes: UPDATE_NOTES[language] },
      manual: null,
      last_checked: Math.floor(Date.now() / 1000),
      settings: { automatic: true, install_in_background: true },
      install_when_idle: false,
      installed: null,
    };
    Object.assign(memory.handlers, { update_status: () => update, update_busy: () => ({ backups: 0, transfers: 0 }) });
    return { handlers: { ...memory.handlers, ...storage.handlers } };
  }
  if (setup === 'quick') {
    const request: QuickUploadRequest = {
      request_id: 'r1',
      items: [
        { path: '/home/lan/Pictures/beach.png', is_dir: false },
        { path: '/home/lan/Documents/notes.txt', is_dir: false },
      ],
      files: 2,
      folders: 0,
      created_at: 1,
    };
    Object.assign(memory.handlers, {
      list_quick_upload_requests: () => [request],
      list_pinned_destinations: () => [{ id: 'abcdefabcdef', profile_id: 'p1', bucket: 'photos', prefix: '2024/' }],
      list_destination_buckets: () => ['photos', 'backups'],
      list_destination_folders: () => ['2024/', 'invoices/'],
    });
    return { handlers: memory.handlers };
  }
  if (setup === 'images') {
    // Two virtual machines of a KVM host, reached over an SSH connection, kept in a bucket.
    const host: Connection = { id: 'c1', name: 'KVM host', has_secret: true, kind: { type: 'sftp', host: 'kvm01.office.lan', port: 22, user: 'backup', key_file: null } };
    const machines: ImageSource = {
      kind: 'image',
      platform: 'kvm',
      connection_id: 'c1',
      temp_dir: '/var/tmp/ambervault',
      sudo: true,
      snapshot_size: '',
      tls_insecure: false,
      auth_url: '',
      credential_id: '',
      region: '',
      collector_id: '',
      machines: ['erp-db01', 'erp-app01'],
      exclude: [],
    };
    const servers = plan('plan-servers', machines, [target({ id: 't1', keep: 4, destination: { kind: 'storage', profile_id: 'p1', bucket: 'backups', prefix: 'servers/' } })]);
    servers.spec = { ...servers.spec, name: 'Servers', data_kind: 'server_image' };
    const backup = backupBackEnd({ plans: [servers], connections: [host] });
    return { handlers: { ...memory.handlers, ...storage.handlers, ...backup.handlers } };
  }
  if (setup === 'backup' || setup === 'guard' || setup === 'encrypted') {
    // A run the ransomware guard stopped; an encrypted destination whose key file is not saved yet.
    const usb = { kind: 'local' as const, path: '/media/usb/docs' };
    const destination =
      setup === 'encrypted'
        ? target({ id: 't1', engine: 'encrypted', destination: usb })
        : target({ id: 't1', destination: { kind: 'storage', profile_id: 'p1', bucket: 'backups', prefix: 'docs/' } });
    const blocked = setup === 'guard' ? { at: NOW() - 600, report: guardReport() } : null;
    const docs = plan('plan-docs', { kind: 'local', path: '/home/lan/Documents' }, [destination], {
      targets: [{ ...blankState('t1'), last_success_at: NOW() - 3_600, blocked }],
    });
    const repositories: Repository[] =
      setup === 'encrypted'
        ? [{ id: 'repo-1', name: 'Docs/USB: 1', place: usb, format: 'snapshots', fingerprint: 'AB12-CD34-EF56', key_saved_at: null, imported: false, has_key: true, plans: ['Docs'] }]
        : [];
    const backup = backupBackEnd({
      plans: [docs],
      repositories,
      history: [runRecord({ id: 'run-1', job_id: 'plan-docs', target_id: 't1', started_at: NOW() - 3_700, finished_at: NOW() - 3_600 } as Parameters<typeof runRecord>[0])],
    });
    return { handlers: { ...memory.handlers, ...storage.handlers, ...backup.handlers } };
  }
  const previews = {
    get_object_content: () => ({ content: NOTES[language], e_tag: '"notes"', profile_id: 'p1' }),
    get_presigned_url: () => '/logo.png',
    get_object_metadata: ({ key }: { key: string }) => ({
      key,
      size: PHOTOS.find((object) => object.key === key)?.size ?? 2_150,
      last_modified: '2025-03-14T09:30:00Z',
      content_type: key.endsWith('.png') ? 'image/png' : 'text/plain',
      e_tag: '"notes"',
      storage_class: 'STANDARD',
      user_metadata: { author: 'lan' },
    }),
    get_object_permissions: ({ key, isFolder }: { key: string; isFolder: boolean }) => ({
      key,
      is_folder: isFolder,
      status: 'available',
      message: null,
      owner_display_name: 'lan',
      owner_id: 'owner-1',
      grants: [
        { grantee_type: 'CanonicalUser', display_name: 'lan', id: 'owner-1', uri: null, email_address: null, permission: 'FULL_CONTROL' },
        { grantee_type: 'Group', display_name: null, id: null, uri: 'http://acs.amazonaws.com/groups/global/AllUsers', email_address: null, permission: 'READ' },
      ],
      target_count: 1,
    }),
    get_public_urls: ({ keys }: { keys: string[] }) => keys.map((key) => `https://cdn.example.com/photos/${key}`),
    list_object_versions: () => ({
      versioning: 'Enabled',
      versions: ['v3', 'v2', 'v1'].map((id, index) => ({
        version_id: id,
        is_latest: index === 0,
        is_delete_marker: false,
        size: 2_150 - index * 120,
        modified: `2025-03-${14 - index * 3}T09:30:00Z`,
        etag: `"${id}"`,
      })),
      next: null,
    }),
  };
  return { handlers: { ...memory.handlers, ...storage.handlers, ...previews } };
}

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

async function act(page: Page, language: Language, action: Action): Promise<void> {
  const t = (text: string) => translate(language, text);
  const [kind, label] = action as [string, string, string?];
  const timeout = 5_000;
  if (label.startsWith('row:')) {
    const row = page.locator('tr', { hasText: label.slice(4) }).first();
    if (kind === 'dblclick') await row.dblclick({ timeout });
    else await row.click({ button: 'right', timeout });
    return;
  }
  switch (kind) {
    case 'click':
      await page.getByRole('button', { name: t(label) }).first().click({ timeout });
      break;
    case 'clickText':
      await page.getByText(t(label), { exact: true }).first().click({ timeout });
      break;
    case 'open':
      await page.getByLabel(t(label)).first().click({ timeout });
      break;
    case 'menu':
      await page.getByRole('menuitem', { name: t(label) }).first().click({ timeout });
      break;
    case 'tab': {
      // A tab may carry its count: "Connections (2)".
      const counted = t(`${label} ({count})`);
      const text = counted === `${label} ({count})` ? t(label) : (counted.split(' (')[0] ?? label);
      await page.getByRole('tab', { name: new RegExp(`^${escapeRegExp(text)}`) }).first().click({ timeout });
      break;
    }
    case 'check':
      await page.getByRole('checkbox', { name: label.replace('Select ', `${t('Select {name}').split('{name}')[0]}`) }).first().check({ timeout });
      break;
    case 'fill':
      await page.getByPlaceholder(t(label)).first().fill((action as [string, string, string])[2], { timeout });
      break;
    case 'scroll': {
      // A heading that carries a count, "Back up to (1 destination(s))", is found by its start.
      const text = t(label);
      const found = text.includes('{') ? page.getByText(new RegExp(`^${escapeRegExp(text.split('{')[0] ?? text)}`)) : page.getByText(text, { exact: true });
      await found.first().scrollIntoViewIfNeeded({ timeout });
      break;
    }
    case 'image':
      // The picture itself has arrived and been decoded, not only its frame.
      await page.waitForFunction((name) => [...document.images].some((image) => image.alt.includes(name) && image.complete && image.naturalWidth > 0), label, { timeout });
      break;
    case 'key':
      await page.keyboard.press(label);
      break;
    case 'wait':
      await page.getByText(t(label)).first().waitFor({ timeout });
      break;
  }
}

async function settle(page: Page): Promise<void> {
  await page.waitForLoadState('networkidle').catch(() => undefined);
  await animationsDone(page);
}

it('makes the guide pictures', { timeout: 1_800_000 }, async () => {
  const work = mkdtempSync(join(tmpdir(), 'guide-pictures-'));
  const only = process.env.AV_GUIDE_PICTURES?.split(',').filter(Boolean);
  const problems: string[] = [];
  const english: string[] = [];
  try {
    const languages = (process.env.AV_GUIDE_LANGUAGES ?? 'en,vi').split(',').filter((l): l is Language => l === 'en' || l === 'vi');
    for (const language of languages) {
      mkdirSync(join(OUT, language), { recursive: true });
      for (const scene of SCENES) {
        if (only && !only.includes(scene.name)) continue;
        const { handlers, storage } = handlersFor(scene.setup, language);
        const { page } = await openApp(served.context, handlers, { language, theme: scene.dark ? 'dark' : 'light', ...(storage ? { storage } : {}) });
        // No tour over the pictures.
        await page.addInitScript(() => localStorage.setItem('ambrel-data-tours-seen', JSON.stringify({ overview: 1 })));
        await page.goto(`${served.origin}${scene.path}`);
        await page.locator('[data-component]').first().waitFor({ timeout: 15_000 }).catch(() => undefined);
        await settle(page);
        for (const action of scene.actions ?? []) {
          try {
            await act(page, language, action);
            await settle(page);
          } catch (error) {
            problems.push(`${language}/${scene.name}: ${action.join(' ')}: ${String(error).split('\n')[0]}`);
            break;
          }
        }
        const png = join(work, `${scene.name}.png`);
        const dialog = page.getByRole('dialog').last();
        const clipped = scene.clip === 'dialog' && (await dialog.count());
        if (clipped) await dialog.screenshot({ path: png });
        else await page.screenshot({ path: png });
        if (language === 'vi') {
          const drawn = await (clipped ? dialog : page.locator('body')).innerText();
          for (const line of englishLines(drawn, BACK_END_TEXTS)) english.push(`${scene.name}: ${line}`);
        }
        // Debian's cwebp; both paths are this script's own absolute paths.
        execFileSync('cwebp', ['-quiet', '-q', QUALITY, '-m', '6', png, '-o', join(OUT, language, `${scene.name}.webp`)]);
        await page.close();
      }
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  if (problems.length) process.stderr.write(`Pictures made without every step:\n${problems.join('\n')}\n`);
  expect(english, 'English lines drawn into Vietnamese pictures').toEqual([]);
});
