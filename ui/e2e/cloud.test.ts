import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { translate, type TextValues } from '../src/i18n/translate';
import { memoryBackEnd } from '../tests/support/fakeHost';
import { fakeCloud, GOOD_CODE, sampleOrganizations, type CloudStart } from '../tests/support/fakeCloud';
import { openApp, servedApp, shot } from './harness';

const served = servedApp();

const ACCOUNT = { state: { projectIds: {}, keepSignedIn: false, welcomeDone: true, showAdvanced: false, orgByEmail: {} }, version: 0 };

async function cloudApp(start: Partial<CloudStart> = {}, options: { language?: 'en' | 'vi'; storage?: Record<string, unknown> } = {}) {
  const cloud = fakeCloud({ organizations: sampleOrganizations(), ...start });
  const handlers = { ...memoryBackEnd().handlers, ...cloud.handlers };
  const app = await openApp(served.context, handlers, {
    ...(options.language ? { language: options.language } : {}),
    storage: { 'ambrel-data-account': ACCOUNT, ...options.storage },
  });
  return { ...app, cloud };
}

const rowOf = (page: Page, name: string) => page.locator('tr', { has: page.getByText(name, { exact: true }) });

describe('the cloud account pages', () => {
  it('signs in with a code: a wrong code keeps the step, the right one opens storage', async () => {
    const { page, cloud } = await cloudApp({ mfa: true });
    await page.goto(`${served.origin}/storage`);
    await page.getByText('Sign in to your Ambrel account').first().waitFor();
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Email').fill('lan@example.com');
    await dialog.getByLabel('Password', { exact: true }).fill('secret-pass');
    await dialog.getByRole('button', { name: 'Sign in', exact: true }).click();
    await dialog.getByText('Enter the 6-digit code shown in your authenticator app.').waitFor();
    await dialog.getByLabel('Code').fill('654321');
    await dialog.getByRole('button', { name: 'Continue' }).click();
    await dialog.getByRole('alert').waitFor();
    expect(await dialog.getByText('Enter the 6-digit code shown in your authenticator app.').count()).toBe(1);
    await dialog.getByLabel('Code').fill(GOOD_CODE);
    await dialog.getByRole('button', { name: 'Continue' }).click();
    await page.locator('[data-component="Storage"]').waitFor();
    await expect.poll(() => page.url()).toBe(`${served.origin}/storage`);
    await rowOf(page, 'invoices').waitFor();
    await page.getByText('Công ty Đông Á · Admin').waitFor();
    await page.getByText('2 buckets').waitFor();
    expect(cloud.state.signedIn).toBe(true);
    await page.close();
  });

  it('switches organisation from the account menu, and says when a switch is refused', async () => {
    const { page, cloud } = await cloudApp({ signedIn: true, forbidden: ['org-c'] });
    cloud.state.organizations.push({ id: 'org-c', name: 'Gamma', members: [], projects: [] });
    // A signed-in admin who starts on "/" lands on the storage page.
    await page.goto(`${served.origin}/index.html`);
    await rowOf(page, 'photos').waitFor();
    await expect.poll(() => page.url()).toBe(`${served.origin}/storage`);
    await page.getByRole('button', { name: 'Account: Lan Nguyen, Admin · Công ty Đông Á' }).click();
    const menu = page.getByRole('menu');
    await menu.getByText('Project: Main').waitFor();
    await menu.getByText('Organization').waitFor();
    await menu.getByRole('menuitem', { name: 'Gamma' }).click();
    await menu.getByText('You cannot switch to this organization now.', { exact: false }).waitFor();
    await menu.getByRole('menuitem', { name: 'Beta Ltd' }).click();
    await page.getByText('Beta Ltd · Member').waitFor();
    await rowOf(page, 'reports').getByText('Shared with you').waitFor();
    expect(cloud.state.org).toBe('org-b');
    // A member's row hides counts it cannot see; the account home of a member is "Shared with me".
    expect(await rowOf(page, 'reports').locator('td').nth(1).textContent()).toBe('—');
    await page.getByRole('button', { name: 'Shared with me' }).waitFor();
    await page.close();
  });

  it('browses a bucket: folders, preview, download, upload with a name clash, new folder and delete', async () => {
    const { page, host, cloud } = await cloudApp({ signedIn: true });
    await page.goto(`${served.origin}/storage/browse?project=proj-a&bucket=invoices`);
    const browser = page.locator('[data-component="AmbrelBrowser"]');
    await rowOf(page, 'readme.txt').waitFor();
    await browser.getByText('1 folder · 2 files').waitFor();
    await browser.getByText('Admin · full access here').waitFor();
    await rowOf(page, 'budget.xlsx').getByRole('button', { name: 'Open in Excel' }).waitFor();

    // The filter box of the top bar narrows the rows.
    await page.getByLabel('Find in this folder by name…').fill('READ');
    await expect.poll(() => browser.locator('tbody tr').count()).toBe(1);
    await page.getByLabel('Find in this folder by name…').fill('');

    // Into the folder, then preview a text file; closing the dialog closes the preview.
    await rowOf(page, '2026').click();
    await rowOf(page, 'march.txt').waitFor();
    expect(page.url()).toContain('prefix=2026%2F');
    await rowOf(page, 'march.txt').getByRole('button', { name: 'View' }).click();
    const preview = page.getByRole('dialog');
    await preview.getByText('Contents of 2026/march.txt').waitFor();
    await preview.getByRole('button', { name: 'close' }).click();
    // Every preview made is closed, also one that arrives after its dialog went away.
    await expect.poll(() => cloud.state.previews.closed.length).toBe(cloud.state.previews.open.length);
    expect(cloud.state.previews.open.length).toBeGreaterThan(0);
    await page.getByRole('button', { name: 'Up one folder' }).click();
    await rowOf(page, 'readme.txt').waitFor();

    // Download a selected file into a chosen folder.
    host.dialogAnswers.open.push('/home/lan/Downloads');
    await rowOf(page, 'readme.txt').getByRole('checkbox').check();
    await browser.getByText('1 selected').waitFor();
    await browser.getByRole('button', { name: 'Download', exact: true }).click();
    await page.getByText('Downloading 1 file').waitFor();
    expect(cloud.state.queued.downloads).toEqual([
      { projectId: 'proj-a', bucket: 'invoices', items: [{ key: 'readme.txt', size: 2048 }], basePrefix: '', localDir: '/home/lan/Downloads' },
    ]);

    // Upload two files, one of whose names is taken: skip it.
    host.dialogAnswers.open.push(['/home/lan/readme.txt', '/home/lan/new.txt'] as unknown as string);
    await browser.getByRole('button', { name: 'Upload', exact: true }).click();
    await page.getByRole('menuitem', { name: 'Files…' }).click();
    const clash = page.getByRole('dialog');
    await clash.getByText('"readme.txt" is already in this folder.').waitFor();
    await clash.getByRole('button', { name: 'Skip those' }).click();
    await page.getByText('Uploading 1 file to invoices').waitFor();
    expect(cloud.state.queued.uploads).toEqual([{ projectId: 'proj-a', bucket: 'invoices', prefix: '', paths: ['/home/lan/new.txt'] }]);
    expect(host.dialogs.at(-1)?.options).toMatchObject({ title: 'Choose files to upload', multiple: true, directory: false });

    // A new folder's slashes become hyphens.
    await browser.getByRole('button', { name: 'New folder' }).click();
    await page.getByLabel('Folder name').fill(' Q1/2027 ');
    await page.getByRole('button', { name: 'Create' }).click();
    await rowOf(page, 'Q1-2027').waitFor();

    // Delete one file from its menu.
    await rowOf(page, 'budget.xlsx').getByRole('button', { name: 'More actions for budget.xlsx' }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    const confirm = page.getByRole('dialog');
    await confirm.getByText('Delete budget.xlsx?').waitFor();
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await page.getByText('Deleted 1 file').waitFor();
    await expect.poll(() => rowOf(page, 'budget.xlsx').count()).toBe(0);
    await page.close();
  });

  it('uploads files dropped on a folder row at once, and asks about names dropped elsewhere', async () => {
    const { page, cloud } = await cloudApp({ signedIn: true });
    await page.addInitScript(() => {
      const host = (window as unknown as { __AMBERVAULT__: Record<string, unknown> }).__AMBERVAULT__;
      const drops: Array<(event: unknown) => void> = [];
      host.onDragDrop = (cb: (event: unknown) => void) => {
        drops.push(cb);
        return () => drops.splice(drops.indexOf(cb), 1);
      };
      (window as unknown as { __fakeDrag(e: unknown): void }).__fakeDrag = (event) => drops.forEach((cb) => cb(event));
    });
    await page.goto(`${served.origin}/storage/browse?project=proj-a&bucket=invoices`);
    const folderRow = page.locator('[data-drop-folder="2026/"]');
    await folderRow.waitFor();
    const box = await folderRow.boundingBox();
    if (!box) throw new Error('the folder row has no box');
    const drag = (type: string, paths: string[], position = { x: box.x + box.width / 2, y: box.y + box.height / 2 }) =>
      page.evaluate(([type, paths, position]) => (window as unknown as { __fakeDrag(e: unknown): void }).__fakeDrag({ type, paths, position }), [
        type,
        paths,
        position,
      ] as const);
    await drag('over', ['/home/lan/march.txt']);
    await page.getByText('Drop to upload into this folder').waitFor();
    await page.getByText('invoices › 2026', { exact: true }).waitFor();
    await drag('drop', ['/home/lan/march.txt', '/home/lan/april.txt']);
    await page.getByText('Uploading 2 files to 2026').waitFor();
    expect(cloud.state.queued.uploads).toEqual([
      { projectId: 'proj-a', bucket: 'invoices', prefix: '2026/', paths: ['/home/lan/march.txt', '/home/lan/april.txt'] },
    ]);
    await drag('drop', ['/home/lan/readme.txt'], { x: 700, y: 700 });
    const clash = page.getByRole('dialog');
    await clash.getByText('"readme.txt" is already in this folder.').waitFor();
    // Nothing else to upload: only replacing is offered.
    expect(await clash.getByRole('button', { name: 'Skip those' }).count()).toBe(0);
    await clash.getByRole('button', { name: 'Replace' }).click();
    await page.getByText('Uploading 1 file to invoices').waitFor();
    expect(cloud.state.queued.uploads[1]).toMatchObject({ prefix: '', paths: ['/home/lan/readme.txt'] });
    await page.close();
  });

  it('creates a bucket after checking its name, and empties a full bucket before deleting it', async () => {
    const { page, cloud } = await cloudApp({ signedIn: true });
    await page.goto(`${served.origin}/storage`);
    await rowOf(page, 'photos').waitFor();
    await page.getByRole('button', { name: 'Create a bucket' }).click();
    const dialog = page.getByRole('dialog');
    const name = dialog.getByLabel('Name of the bucket');
    expect(await name.getAttribute('placeholder')).toBe('cong-ty-dong-a-');
    for (const [typed, problem] of [
      ['ab', 'Use 3 to 63 characters.'],
      ['my..bucket', 'Two dots in a row are not allowed.'],
      ['192.168.1.10', 'The name cannot look like an IP address.'],
    ]) {
      await name.fill(typed ?? '');
      await dialog.getByText(problem ?? '').waitFor();
      expect(await dialog.getByRole('button', { name: 'Create' }).isDisabled()).toBe(true);
    }
    await name.fill('Cong-Ty-Archive');
    expect(await name.inputValue()).toBe('cong-ty-archive');
    await name.press('Enter');
    await page.getByText('Bucket cong-ty-archive created.').waitFor();
    await rowOf(page, 'cong-ty-archive').waitFor();

    await rowOf(page, 'photos').getByRole('button', { name: 'Delete bucket photos' }).click();
    const confirm = page.getByRole('dialog');
    await confirm.getByLabel('Type the name of the bucket to confirm').fill('photo');
    expect(await confirm.getByRole('button', { name: 'Delete' }).isDisabled()).toBe(true);
    await confirm.getByLabel('Type the name of the bucket to confirm').fill('photos');
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await confirm.getByText('The bucket still holds files.', { exact: false }).waitFor();
    await confirm.getByRole('button', { name: 'Empty and delete' }).click();
    await page.getByText('Bucket photos deleted.').waitFor();
    await expect.poll(() => rowOf(page, 'photos').count()).toBe(0);
    expect(cloud.state.organizations[0]?.projects[0]?.buckets.map((b) => b.name)).toEqual(['invoices', 'cong-ty-archive']);
    await page.close();
  });

  it('shares a folder with a member and with an outside e-mail, then takes the access back', async () => {
    const { page, cloud, host } = await cloudApp({ signedIn: true });
    await page.goto(`${served.origin}/storage/browse?project=proj-a&bucket=invoices`);
    await rowOf(page, '2026').getByRole('button', { name: 'Share' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Share folder "2026"').waitFor();
    await dialog.getByText('Only the admins of the organisation, for now.').waitFor();
    const member = dialog.getByLabel('Member');
    await member.fill('min');
    // The user is not offered to themselves.
    expect(await page.getByRole('option', { name: /Lan Nguyen/ }).count()).toBe(0);
    await page.getByRole('option', { name: /Minh Tran/ }).click();
    // "Full access" is for buckets only.
    await dialog.getByLabel('Role').click();
    expect(await page.getByRole('option', { name: 'Full access' }).count()).toBe(0);
    await page.getByRole('option', { name: 'Contributor' }).click();
    await dialog.getByRole('button', { name: 'Share', exact: true }).click();
    await dialog.getByText('Shared with Minh Tran. Ambrel does not notify them: send them a note.').waitFor();
    expect(cloud.state.grants[0]).toMatchObject({
      subject: 'user-2',
      scope: 'resource',
      resourceType: 'bucket',
      resourceId: 'invoices',
      path: '2026/',
      preset: 'custom',
      actions: ['view', 'read', 'upload'],
    });
    expect(cloud.state.grants[0]).not.toHaveProperty('expireTime');
    await dialog.getByRole('button', { name: 'Copy a note' }).click();
    await expect.poll(() => host.clipboard).toBe('Lan Nguyen shared "2026" with you on Ambervault. Open the app and look in Shared with me.');

    // Someone outside, for 7 days.
    await member.fill('guest@partner.example');
    await page.getByRole('option', { name: 'Share with guest@partner.example, outside the organisation' }).click();
    await dialog.getByText('guest@partner.example is not in the organisation.', { exact: false }).waitFor();
    await dialog.getByLabel('Access until').click();
    await page.getByRole('option', { name: '7 days' }).click();
    await dialog.getByRole('button', { name: 'Share', exact: true }).click();
    await dialog.getByText('Shared with guest@partner.example.', { exact: false }).waitFor();
    expect(cloud.state.grants[1]).toMatchObject({ subject: 'outside-3', preset: 'custom', actions: ['view', 'read', 'upload'] });
    expect(Date.parse(String(cloud.state.grants[1]?.expireTime)) - Date.now()).toBeGreaterThan(6 * 86_400_000);
    await dialog.getByText('Outside the organisation').waitFor();
    await shot(page, 'cloud-share-en-light');

    await dialog.getByRole('button', { name: 'Remove access of Minh Tran' }).click();
    await expect.poll(() => cloud.state.grants.map((g) => g.subject)).toEqual(['outside-3']);
    await dialog.getByRole('button', { name: 'Done' }).click();
    await page.close();
  });

  it.each(['en', 'vi'] as const)('shows the code step, storage, a folder, a preview and sharing (%s)', async (language) => {
    const tr = (text: string, values?: TextValues) => translate(language, text, values);
    const { page } = await cloudApp({ mfa: true }, { language });
    await page.goto(`${served.origin}/storage`);
    await page.getByRole('button', { name: tr('Sign in'), exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel(tr('Email')).fill('lan@example.com');
    await dialog.getByLabel(tr('Password'), { exact: true }).fill('secret-pass');
    await dialog.getByRole('button', { name: tr('Sign in'), exact: true }).click();
    await dialog.getByText(tr('Enter the 6-digit code shown in your authenticator app.')).waitFor();
    await shot(page, `cloud-signin-code-${language}-light`);
    await dialog.getByLabel(tr('Code')).fill(GOOD_CODE);
    await dialog.getByRole('button', { name: tr('Continue') }).click();
    await rowOf(page, 'invoices').waitFor();
    await shot(page, `cloud-storage-${language}-light`);
    await rowOf(page, 'invoices').click();
    await rowOf(page, 'readme.txt').waitFor();
    await shot(page, `cloud-browse-${language}-light`);
    await rowOf(page, 'readme.txt').getByRole('button', { name: tr('View') }).click();
    const preview = page.getByRole('dialog');
    await preview.getByText('Contents of readme.txt').waitFor();
    await shot(page, `cloud-preview-${language}-light`);
    await preview.getByRole('button', { name: 'close' }).click();
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    // The English share dialog is taken with its people, in the sharing test.
    if (language === 'vi') {
      await rowOf(page, '2026').getByRole('button', { name: tr('Share') }).click();
      await page.getByRole('dialog').getByText(tr('Share folder "{name}"', { name: '2026' })).waitFor();
      await shot(page, 'cloud-share-vi-light');
    }
    await page.close();
  });

  it.each(['en', 'vi'] as const)('shows what is shared with a member (%s)', async (language) => {
    const since = Date.now() - 24 * 3_600_000;
    const { page } = await cloudApp({ signedIn: true, org: 'org-b' }, { language, storage: { 'ambrel-data-shared-seen': { 'user-1': since } } });
    await page.goto(`${served.origin}/shared`);
    const shared = page.locator('[data-component="SharedWithMe"]');
    const card = shared.locator('[data-component="RecentFiles"]');
    await card.getByText('sales.txt').waitFor();
    await rowOf(page, 'summary.pdf').waitFor();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('ambrel-data-shared-seen') ?? '{}'));
    expect(stored['user-1']).toBeGreaterThan(since);
    if (language === 'vi') {
      await shared.getByText('Được chia sẻ với tôi', { exact: true }).waitFor();
      await shot(page, 'cloud-shared-vi-light');
      await page.close();
      return;
    }
    await shared.getByText('Beta Ltd · Ambrel account').waitFor();
    await shared.getByText('1 new file since you last looked').waitFor();
    await card.getByText('New', { exact: true }).waitFor();
    await card.getByText('reports › q4').waitFor();
    await shared.getByText('2 items').waitFor();
    await rowOf(page, 'q4').getByText('Folder', { exact: true }).waitFor();
    await rowOf(page, 'summary.pdf').getByText('Viewer').waitFor();
    await shot(page, 'cloud-shared-en-light');
    await shared.getByRole('button', { name: 'Folders', exact: true }).click();
    await expect.poll(() => shared.locator('tbody tr').count()).toBe(1);
    await shared.getByRole('button', { name: 'All', exact: true }).click();
    await page.getByLabel('Filter what is shared with you by name…').fill('summary');
    await expect.poll(() => shared.locator('tbody tr').count()).toBe(1);
    await rowOf(page, 'summary.pdf').click();
    await expect.poll(() => page.url()).toBe(`${served.origin}/storage/browse?project=proj-b&bucket=reports&select=summary.pdf`);
    const browser = page.locator('[data-component="AmbrelBrowser"]');
    await browser.getByText('1 selected', { exact: false }).waitFor();
    await browser.getByText('Viewer here').waitFor();
    // A member who may not write has no delete, upload or share.
    expect(await browser.getByRole('button', { name: 'Upload', exact: true }).count()).toBe(0);
    expect(await browser.getByRole('button', { name: 'Share' }).count()).toBe(0);
    await page.close();
  });
});
