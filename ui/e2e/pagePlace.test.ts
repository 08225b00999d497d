/** Where a page opens: a new page at its top, a page that back or forward returns to where it was. */
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { makeProfile, memoryBackEnd } from '../tests/support/fakeHost';
import { openApp, servedApp } from './harness';

const served = servedApp();

const pageTop = (page: Page) => page.evaluate(() => document.querySelector('main')?.scrollTop ?? -1);
/** Scrolls the page area as far towards `top` as the page allows; answers where it got. */
const scrollTo = (page: Page, top: number) =>
  page.evaluate((y) => {
    const main = document.querySelector('main');
    if (main) main.scrollTop = y;
    return main?.scrollTop ?? -1;
  }, top);
const tallerThan = (page: Page, extra: number) =>
  page.waitForFunction((more) => {
    const main = document.querySelector('main');
    return main !== null && main.scrollHeight > main.clientHeight + more;
  }, extra);

describe('the page area', () => {
  it('opens a new page at its top and keeps the places of pages met again by back and forward', async () => {
    const backEnd = memoryBackEnd({ profiles: [makeProfile({ id: 'p1', name: 'Office' })], active: 'p1' });
    const { page } = await openApp(served.context, backEnd.handlers);
    // Low enough for both pages to scroll.
    await page.setViewportSize({ width: 1000, height: 320 });
    await page.goto(`${served.origin}/settings`);
    await tallerThan(page, 60);
    const settingsPlace = await scrollTo(page, 60);
    expect(settingsPlace).toBe(60);

    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await page.waitForURL(`${served.origin}/`);
    await expect.poll(() => pageTop(page)).toBe(0);
    await expect(page.getByRole('heading').first().isVisible()).resolves.toBe(true);
    await tallerThan(page, 30);
    const homePlace = await scrollTo(page, 30);

    await page.goBack();
    await page.waitForURL(`${served.origin}/settings`);
    await expect.poll(() => pageTop(page)).toBe(settingsPlace);

    await page.goForward();
    await page.waitForURL(`${served.origin}/`);
    await expect.poll(() => pageTop(page)).toBe(homePlace);

    // Opened anew, the settings page starts at its top again.
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.waitForURL(`${served.origin}/settings`);
    await expect.poll(() => pageTop(page)).toBe(0);
    await page.close();
  });
});
