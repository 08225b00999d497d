import { describe, expect, it } from 'vitest';
import { translate } from '../src/i18n/translate';
import type { IdleCheck, UpdateStateView } from '../src/ipc/commands';
import { makeProfile, memoryBackEnd, type Handlers } from '../tests/support/fakeHost';
import { openApp, servedApp, shot, type PageOptions } from './harness';

const served = servedApp();

const NOTES = 'Faster uploads of large folders.\nFixes the tray icon on dark panels.';
const nowSeconds = () => Math.floor(Date.now() / 1000);

function stateView(fields: Partial<UpdateStateView> = {}): UpdateStateView {
  return {
    current_version: '1.4.0',
    phase: { state: 'up_to_date' },
    manual: null,
    last_checked: nowSeconds(),
    settings: { automatic: true, install_in_background: true },
    install_when_idle: false,
    installed: null,
    ...fields,
  };
}

const ready = (version: string, notes: string | null = NOTES): Partial<UpdateStateView> => ({
  phase: { state: 'ready', version, notes },
});

/** The updater of the back end: its commands answer and change one state view, as the program's do. */
function openUpdater(start: Partial<UpdateStateView>, busy: IdleCheck = { backups: 0, transfers: 0 }, options: PageOptions = {}) {
  const updater = { view: stateView(start), busy, installFails: false };
  const change = (fields: Partial<UpdateStateView>) => (updater.view = { ...updater.view, ...fields });
  const handlers: Handlers = {
    ...memoryBackEnd({ profiles: [makeProfile({ id: 'p1', name: 'Office' })], active: 'p1' }).handlers,
    update_status: () => updater.view,
    update_check: () => change({ ...ready('2.1.0', null), last_checked: nowSeconds() }),
    update_busy: () => updater.busy,
    update_install: () => {
      if (updater.installFails) throw 'The package could not be written: disk full';
      return null;
    },
    update_install_when_idle: ({ enabled }) => change({ install_when_idle: enabled }),
    update_dismiss_installed: () => change({ installed: null }),
  };
  return openApp(served.context, handlers, options).then(async (app) => {
    await app.page.goto(`${served.origin}/`);
    return { ...app, updater, tr: (text: string, values?: Record<string, string | number>) => translate(options.language ?? 'en', text, values) };
  });
}

describe('the update prompts', () => {
  it('asks to install a ready version, puts it off per version and installs from the banner', async () => {
    const { page, host, emit, updater } = await openUpdater(ready('2.0.0'));
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Version 2.0.0 is ready to install').waitFor();
    await dialog.getByText('Faster uploads of large folders.', { exact: false }).waitFor();
    await dialog.getByText('The app restarts to install it. If a backup or transfer is running, it asks first.').waitFor();
    await page.getByText('Version 2.0.0 of Ambervault is downloaded and ready.').waitFor();

    // Answered once, the dialog stays closed for this version; the banner stays.
    await dialog.getByRole('button', { name: 'Later' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: "What's new" }).click();
    await dialog.getByText("What's new in version 2.0.0").waitFor();
    await dialog.getByRole('button', { name: 'Close', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });

    // "Later" in the banner hides it for this version only.
    await page.getByRole('button', { name: 'Later' }).click();
    await page.getByText('Version 2.0.0 of Ambervault is downloaded and ready.').waitFor({ state: 'detached' });
    updater.view = stateView(ready('2.0.1', null));
    await emit('update://changed', updater.view);
    await dialog.getByText('Version 2.0.1 is ready to install').waitFor();
    await page.getByText('Version 2.0.1 of Ambervault is downloaded and ready.').waitFor();
    expect(await page.getByRole('button', { name: "What's new" }).count()).toBe(0);

    await dialog.getByRole('button', { name: 'Update now' }).click();
    await expect.poll(() => host.callsOf('update_install').length).toBe(1);
    expect(host.callsOf('update_busy')).toHaveLength(1);
    await emit('update://changed', stateView({ phase: { state: 'installing', version: '2.0.1' } }));
    await page.getByText('Installing version 2.0.1. Ambervault will start again by itself.').waitFor();
    await page.getByRole('progressbar').first().waitFor();

    // A failed install says so; the banner's own action asks the back end again.
    updater.installFails = true;
    await emit('update://changed', updater.view);
    await page.getByRole('button', { name: 'Restart to update' }).click();
    await page.getByText('Update not installed').waitFor();
    await page.getByRole('button', { name: 'Show details' }).click();
    await page.getByText('The package could not be written: disk full').waitFor();
    expect(host.callsOf('update_install')).toHaveLength(2);
    await page.close();
  });

  it('warns while work is running and installs now, later or not at all', async () => {
    const { page, host, emit, updater } = await openUpdater(ready('2.0.0'), { backups: 1, transfers: 2 });
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Update now' }).click();
    await dialog.getByText('Work is running').waitFor();
    await dialog.getByText('1 backup or restore run(s) and 2 transfer(s) are running.').waitFor();
    await dialog.getByText('Restarting now stops them. Ambervault can install the update as soon as they finish.').waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(host.callsOf('update_install')).toHaveLength(0);

    // The tray asks through the back end; only backups run now.
    updater.busy = { backups: 1, transfers: 0 };
    await emit('update://confirm', null);
    await dialog.getByText('1 backup or restore run(s) are running.').waitFor();
    await dialog.getByRole('button', { name: 'Update when they finish' }).click();
    await page.getByText('Version 2.0.0 will install when the running backups and transfers finish.').waitFor();
    expect(host.callsOf('update_install_when_idle').map((call) => call.args.enabled)).toEqual([true]);
    // Waiting for idle never asks again.
    expect(await dialog.count()).toBe(0);

    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByText('Version 2.0.0 of Ambervault is downloaded and ready.').waitFor();
    expect(host.callsOf('update_install_when_idle').map((call) => call.args.enabled)).toEqual([true, false]);

    updater.busy = { backups: 0, transfers: 3 };
    await page.getByRole('button', { name: 'Restart to update' }).click();
    await dialog.getByText('3 transfer(s) are running.').waitFor();
    await dialog.getByRole('button', { name: 'Restart now' }).click();
    await expect.poll(() => host.callsOf('update_install').length).toBe(1);
    await dialog.waitFor({ state: 'detached' });
    await page.close();
  });

  it("shows the notes of the version just installed until they are dismissed", async () => {
    const { page, host } = await openUpdater({ current_version: '2.0.0', installed: { version: '2.0.0', notes: NOTES } });
    const dialog = page.getByRole('dialog');
    await page.getByText('Ambervault was updated to version 2.0.0.').waitFor();
    await page.getByRole('button', { name: "What's new" }).click();
    await dialog.getByText("What's new in version 2.0.0").waitFor();
    // Line breaks of the notes stay.
    const notes = dialog.getByText('Faster uploads of large folders.', { exact: false });
    expect(await notes.evaluate((node) => (node as HTMLElement).innerText)).toBe(NOTES);
    await dialog.getByRole('button', { name: 'Close', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('Ambervault was updated to version 2.0.0.').waitFor({ state: 'detached' });
    expect(host.callsOf('update_dismiss_installed')).toHaveLength(1);

    const before = host.callsOf('update_status').length;
    await page.reload();
    await expect.poll(() => host.callsOf('update_status').length).toBeGreaterThan(before);
    await page.getByRole('button', { name: 'Office' }).first().waitFor();
    expect(await page.getByText('Ambervault was updated to version 2.0.0.').count()).toBe(0);
    await page.close();
  });

  it('checks on focus once the last check is old enough, and shows what it found', async () => {
    const { page, host, emit, updater } = await openUpdater({});
    await page.getByRole('button', { name: 'Office' }).first().waitFor();
    const publish = (fields: Partial<UpdateStateView>) => emit('update://changed', (updater.view = stateView(fields)));
    const focus = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));
    // Calls reach the host in order: a check from a quiet focus would come before the due one.
    await publish({ last_checked: nowSeconds() - 1700 });
    await focus();
    await publish({ last_checked: nowSeconds() - 1800 });
    await focus();
    await expect.poll(() => host.callsOf('update_check').length).toBe(1);
    await page.getByText('Version 2.1.0 of Ambervault is downloaded and ready.').waitFor();
    await focus();
    await publish({ settings: { automatic: false, install_in_background: true }, last_checked: null });
    await focus();
    await publish({ last_checked: null });
    await focus();
    await expect.poll(() => host.callsOf('update_check').length).toBe(2);
    await page.getByText('Version 2.1.0 of Ambervault is downloaded and ready.').waitFor();
    expect(host.callsOf('update_check')).toHaveLength(2);
    await page.close();
  });

  it('follows the updater on the settings page: checks, downloads, switches and a build that does not update itself', async () => {
    const { page, host, emit, updater } = await openUpdater({ phase: { state: 'idle' }, last_checked: null });
    host.handlers.update_check = () => updater.view;
    host.handlers.update_save_settings = ({ settings }) => (updater.view = { ...updater.view, settings: { ...updater.view.settings, ...settings } });
    await page.goto(`${served.origin}/settings`);
    await page.getByText('Version 1.4.0').waitFor();
    await page.getByText('Ambervault looks for a new version shortly after it starts.').waitFor();
    expect(await page.getByText('Update checks are only available in the desktop app.').count()).toBe(0);

    updater.view = stateView({ last_checked: null });
    await page.getByRole('button', { name: 'Check Now' }).click();
    await page.getByText('Up to date').waitFor();
    await page.getByText('You are running the latest version.').first().waitFor();
    expect(host.callsOf('update_check')).toHaveLength(1);

    await emit('update://changed', (updater.view = stateView({ phase: { state: 'downloading', version: '2.0.0', downloaded: 30, total: 100 } })));
    await page.getByText('Downloading version 2.0.0… 30%').waitFor();
    expect(await page.getByRole('progressbar', { name: 'Download progress' }).getAttribute('aria-valuenow')).toBe('30');
    expect(await page.getByRole('button', { name: 'Check Now' }).isDisabled()).toBe(true);
    await shot(page, 'settings-updates-downloading-en-light');

    await emit('update://changed', (updater.view = stateView({ phase: { state: 'failed', message: 'The feed could not be read' } })));
    await page.getByText('Could not update: The feed could not be read').waitFor();
    await page.getByLabel('Install updates in the background', { exact: true }).click();
    await expect.poll(() => host.callsOf('update_save_settings').length).toBe(1);
    expect(host.callsOf('update_save_settings')[0]?.args).toMatchObject({ settings: { automatic: true, install_in_background: false } });
    await expect.poll(() => page.getByLabel('Install updates in the background', { exact: true }).isChecked()).toBe(false);

    await emit('update://changed', (updater.view = stateView(ready('2.0.0'))));
    await page.getByRole('dialog').getByRole('button', { name: 'Later' }).click();
    // The banner's button and the section's own.
    await expect.poll(() => page.getByRole('button', { name: 'Restart to update' }).count()).toBe(2);

    await emit('update://changed', (updater.view = stateView({ manual: 'portable' })));
    await page.getByText('This portable copy does not update itself. Download the new version from Ambrel Cloud and replace this folder.').waitFor();
    expect(await page.getByRole('button', { name: 'Check Now' }).isDisabled()).toBe(true);
    expect(await page.getByLabel('Download updates automatically', { exact: true }).isDisabled()).toBe(true);
    await shot(page, 'settings-updates-portable-en-light');
    await page.close();
  });

  it('draws the banner and the dialogs in both languages', async () => {
    for (const language of ['en', 'vi'] as const) {
      const { page, emit, tr } = await openUpdater(ready('2.0.0'), { backups: 1, transfers: 2 }, { language, theme: 'light' });
      const dialog = page.getByRole('dialog');
      const closed = () => dialog.waitFor({ state: 'detached' });
      await dialog.getByText(tr('Version {version} is ready to install', { version: '2.0.0' })).waitFor();
      await shot(page, `update-ask-${language}-light`);
      await dialog.getByRole('button', { name: tr('Later') }).click();
      await closed();
      await shot(page, `update-banner-${language}-light`);
      await page.getByRole('button', { name: tr('Restart to update') }).click();
      await dialog.getByText(tr('Work is running')).waitFor();
      await shot(page, `update-busy-${language}-light`);
      await dialog.getByRole('button', { name: tr('Cancel') }).click();
      await closed();
      await emit('update://changed', stateView({ current_version: '2.0.0', installed: { version: '2.0.0', notes: NOTES } }));
      await page.getByText(tr('Ambervault was updated to version {version}.', { version: '2.0.0' })).waitFor();
      await shot(page, `update-installed-${language}-light`);
      await page.getByRole('button', { name: tr("What's new") }).click();
      await dialog.getByText(tr("What's new in version {version}", { version: '2.0.0' })).waitFor();
      await shot(page, `update-whats-new-${language}-light`);
      await page.close();
    }
  }, 120_000);
});
