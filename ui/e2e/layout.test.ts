/** Where things sit on screen: the page beside the transfer panel, wrapped paths, the tour's dimming. */
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { translate, type Language } from '../src/i18n/translate';
import { STATUS_BAR_HEIGHT } from '../src/common/constants';
import { makeJob, makeProfile, memoryBackEnd } from '../tests/support/fakeHost';
import { backupBackEnd } from '../tests/support/fakeBackup';
import { plan, target } from '../tests/support/backupFixtures';
import { openApp, servedApp, shot, transferEvents } from './harness';

const served = servedApp();

const LONG_FOLDER = '/srv/exports/warehouse-nightly/db-dumps/postgresql-main-cluster/archive-of-the-year/monthly-rollups/finance-and-payroll/';

async function openBackup(width: number, height: number) {
  const memory = memoryBackEnd({ profiles: [makeProfile({ id: 'p1', name: 'Office' })], active: 'p1' });
  const destination = target({ id: 't1', destination: { kind: 'storage', profile_id: 'p1', bucket: 'backups', prefix: `nightly${LONG_FOLDER}` } });
  const backup = backupBackEnd({ plans: [plan('Warehouse', { kind: 'local', path: LONG_FOLDER }, [destination])] });
  const app = await openApp(served.context, { ...memory.handlers, ...backup.handlers });
  await app.page.setViewportSize({ width, height });
  await app.page.goto(`${served.origin}/sync`);
  await app.page.getByRole('heading', { name: 'Backup & recovery' }).waitFor();
  return { ...app, memory };
}

/** The characters just before each line break of the element's text, as drawn. */
function charactersBeforeBreaks(page: Page, selector: string, text: string): Promise<string[]> {
  return page.locator(selector, { hasText: text }).first().evaluate((element) => {
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    const drawn: Array<{ character: string; top: number }> = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const value = node.textContent ?? '';
      for (let index = 0; index < value.length; index += 1) {
        const range = document.createRange();
        range.setStart(node, index);
        range.setEnd(node, index + 1);
        const box = range.getClientRects()[0];
        if (box) drawn.push({ character: value[index]!, top: box.top });
      }
    }
    return drawn.flatMap((cell, index) => (index > 0 && cell.top > drawn[index - 1]!.top + 2 ? [drawn[index - 1]!.character] : []));
  });
}

/** The colour of one pixel of the window as drawn. */
async function pixel(page: Page, x: number, y: number): Promise<number[]> {
  const data = (await page.screenshot({ animations: 'disabled' })).toString('base64');
  return page.evaluate(
    async ([png, px, py]) => {
      const image = await createImageBitmap(await (await fetch(`data:image/png;base64,${png}`)).blob());
      const canvas = new OffscreenCanvas(image.width, image.height);
      const context = canvas.getContext('2d')!;
      context.drawImage(image, 0, 0);
      return [...context.getImageData(px as number, py as number, 1, 1).data].slice(0, 3);
    },
    [data, x, y] as const,
  );
}

describe('the page beside the transfer panel', () => {
  it('gives up only the panel width, keeping its whole height', async () => {
    const { page, emit, memory } = await openBackup(1000, 700);
    const panel = page.locator('[data-component="TransferPanel"]');
    await transferEvents(memory, emit).added(makeJob({ id: 'big', profile_id: 'p1', key: 'video/holiday.mp4', total_bytes: 300 * 1024 * 1024 }));
    await panel.getByTestId('transfer-row').first().waitFor();
    const boxes = () =>
      page.evaluate(() => {
        const main = document.querySelector('main')!.getBoundingClientRect();
        const shown = document.querySelector('[data-component="TransferPanel"]')!.getBoundingClientRect();
        return { mainRoom: Math.round(window.innerHeight - main.bottom), mainRight: main.right, panelLeft: shown.left };
      });
    await expect.poll(async () => (await boxes()).mainRight).toBeLessThanOrEqual((await boxes()).panelLeft);
    expect((await boxes()).mainRoom).toBe(STATUS_BAR_HEIGHT);
    await shot(page, 'backup-beside-transfer-panel-en-light');

    await panel.getByRole('button', { name: 'Hide transfers' }).click();
    await panel.waitFor({ state: 'detached' });
    await expect.poll(() => page.evaluate(() => Math.round(window.innerWidth - document.querySelector('main')!.getBoundingClientRect().right))).toBe(0);
    await page.close();
  });
});

describe('paths on the backup page', () => {
  it('break after a "/", a space or a hyphen, never inside a word', async () => {
    const { page } = await openBackup(1440, 900);
    const folders = ['/', ' ', '-'];
    const places = [
      ['[data-plan] p', LONG_FOLDER],
      ['[data-target] p', 'nightly/srv'],
      ['td p', 'nightly/srv'],
    ] as const;
    for (const [selector, text] of places) {
      await page.locator(selector, { hasText: text }).first().waitFor();
      const breaks = await charactersBeforeBreaks(page, selector, text);
      expect(breaks.length, `${selector} wraps`).toBeGreaterThan(0);
      expect(breaks.filter((character) => !folders.includes(character)), `${selector} breaks`).toEqual([]);
    }
    await page.close();
  });
});

describe("the tour's dimming", () => {
  it.each<Language>(['en', 'vi'])('covers the whole window with the spotlight at the top right (%s)', async (language) => {
    const memory = memoryBackEnd({ profiles: [makeProfile({ id: 'p1', name: 'Office' })], active: 'p1' });
    const { page } = await openApp(served.context, memory.handlers, { language });
    await page.setViewportSize({ width: 1280, height: 720 });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    // Without narration the tour moves only on Next, so it stays on the cue under test.
    await page.route('**/media/tour/manifest.json', (route) => route.fulfill({ status: 404, body: '' }));
    await page.goto(`${served.origin}/`);
    await page.getByRole('button', { name: 'Office' }).waitFor();
    await page.getByRole('button', { name: translate(language, 'Guided tour') }).click();
    const region = page.getByRole('region', { name: translate(language, 'Guided tour') });
    await region.getByRole('button', { name: translate(language, 'Next') }).click();
    await page.locator('[data-tour-cue="topBar.account"]').waitFor();
    const spotlight = page.locator('[data-tour-spotlight]');
    await spotlight.waitFor();
    await expect.poll(() => spotlight.evaluate((node) => node.getBoundingClientRect().left)).toBeGreaterThan(640);
    expect(await spotlight.evaluate((node) => node.getBoundingClientRect().top)).toBeLessThan(100);

    // Every point of the window outside the spotlight lies in a dimming box: a shadow of the
    // rounded spotlight, which one web view rounds so far that a corner stays bright, counts for none.
    const uncovered = await page.evaluate(() => {
      const hole = document.querySelector('[data-tour-spotlight]')!.getBoundingClientRect();
      const panes = [...document.querySelectorAll('[data-tour-dim]')].map((pane) => pane.getBoundingClientRect());
      const inside = (box: DOMRect, x: number, y: number) => x >= box.left && x < box.right && y >= box.top && y < box.bottom;
      const missed: string[] = [];
      for (let x = 0.5; x < innerWidth; x += 40)
        for (let y = 0.5; y < innerHeight; y += 40)
          if (!inside(hole, x, y) && !panes.some((pane) => inside(pane, x, y))) missed.push(`${x},${y}`);
      for (const [x, y] of [[0.5, innerHeight - 0.5], [innerWidth - 0.5, innerHeight - 0.5], [0.5, 0.5]] as const)
        if (!panes.some((pane) => inside(pane, x, y))) missed.push(`corner ${x},${y}`);
      return missed;
    });
    expect(uncovered).toEqual([]);
    for (const [x, y] of [
      [2, 717],
      [2, 400],
      [640, 717],
    ] as const) {
      const [red, green, blue] = await pixel(page, x, y);
      expect(Math.max(red!, green!, blue!), `pixel at ${x},${y}`).toBeLessThan(150);
    }
    await shot(page, `tour-top-right-dimmed-${language}-light`);
    await page.close();
  });
});
