import { describe, expect, it } from 'vitest';
import { makeJob, makeProfile, memoryBackEnd } from '../tests/support/fakeHost';
import { openApp, servedApp, shot } from './harness';

const served = servedApp();

describe('replacing the source of a failed URL import', () => {
  it('queues one new source for the same key with the failed import limits', async () => {
    const failed = makeJob({
      id: 'imp-1',
      profile_id: 'p1',
      bucket: 'docs',
      key: 'in/report.pdf',
      status: { Failed: 'Source returned HTTP 403. Check access or replace an expired source URL before retrying.' },
      finished_at: 1_700_000_100_000,
      url_import: { max_attempts: 2, max_bytes: 1_000_000, sha256: null },
    });
    const backEnd = memoryBackEnd({ profiles: [makeProfile({ id: 'p1', name: 'Office' })], active: 'p1', jobs: [failed] });
    backEnd.handlers.queue_url_imports = ({ entries }) => entries.length;
    const { page, host } = await openApp(served.context, backEnd.handlers);
    await page.goto(`${served.origin}/uploads`);
    await page.getByRole('button', { name: 'Edit import source' }).click();
    await page.getByText('Replace import source').waitFor();
    await page.getByText('Destination: s3://docs/in/report.pdf').waitFor();
    await page.getByLabel('Source URLs').fill('https://files.example.com/a.pdf\nhttps://files.example.com/b.pdf');
    await page.getByRole('button', { name: 'Add links' }).click();
    await page.getByText('Add one replacement source URL for this file.').waitFor();
    await page.getByLabel('Source URLs').fill('https://files.example.com/new.pdf?sig=abc');
    await page.getByRole('button', { name: 'Add links' }).click();
    await page.getByText('1 file to review').waitFor();
    await shot(page, 'url-import-replace-en-light');
    await page.getByRole('button', { name: 'Import files' }).click();
    await page.getByText('1 URL import queued').waitFor();
    const call = host.callsOf('queue_url_imports')[0]?.args;
    expect(call).toMatchObject({
      bucket: 'docs',
      prefix: '',
      expectedProfileId: 'p1',
      entries: [{ url: 'https://files.example.com/new.pdf?sig=abc', path: 'in/report.pdf', max_bytes: 1_000_000, max_attempts: 2, sha256: null }],
    });
    await page.close();
  });
});
