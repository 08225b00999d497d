import { describe, expect, it } from 'vitest';
import type { UpdateStateView } from '../src/ipc/commands';
import { translate } from '../src/i18n/translate';
import { askOpen, busyLine, downloadPercent, focusCheckDue, updateStatusLine } from '../src/update/rules';

function view(overrides: Partial<UpdateStateView> = {}): UpdateStateView {
  return {
    current_version: '1.0.0',
    phase: { state: 'up_to_date' },
    manual: null,
    last_checked: 1000,
    settings: { automatic: true, install_in_background: true },
    install_when_idle: false,
    installed: null,
    ...overrides,
  };
}

const ready = view({ phase: { state: 'ready', version: '1.1.0', notes: null } });

describe('update prompts', () => {
  it('checks on focus only after 1800 seconds, with automatic updates, in a quiet phase', () => {
    expect(focusCheckDue(view(), 1000 + 1799)).toBe(false);
    expect(focusCheckDue(view(), 1000 + 1800)).toBe(true);
    expect(focusCheckDue(view({ last_checked: null }), 0)).toBe(true);
    expect(focusCheckDue(view({ settings: { automatic: false, install_in_background: true } }), 9999)).toBe(false);
    expect(focusCheckDue(view({ manual: 'portable' }), 9999)).toBe(false);
    expect(focusCheckDue(ready, 9999)).toBe(false);
    expect(focusCheckDue(null, 9999)).toBe(false);
  });

  it('asks once per version unless put off, installing when idle, or busy', () => {
    expect(askOpen(ready, null, null, false)).toBe(true);
    expect(askOpen(ready, '1.1.0', null, false)).toBe(false);
    expect(askOpen(ready, '1.0.5', null, false)).toBe(true);
    expect(askOpen(ready, null, '1.1.0', false)).toBe(false);
    expect(askOpen(ready, null, null, true)).toBe(false);
    expect(askOpen({ ...ready, install_when_idle: true }, null, null, false)).toBe(false);
    expect(askOpen(view(), null, null, false)).toBe(false);
  });

  it('says what is running', () => {
    expect(busyLine({ backups: 1, transfers: 0 }).text).toBe('{backups} backup or restore run(s) are running.');
    expect(busyLine({ backups: 2, transfers: 3 }).text).toBe(
      '{backups} backup or restore run(s) and {transfers} transfer(s) are running.',
    );
    expect(busyLine({ backups: 0, transfers: 4 })).toEqual({ text: '{transfers} transfer(s) are running.', values: { transfers: 4 } });
  });

  it.each<[string, Partial<UpdateStateView>, string]>([
    ['never checked', { last_checked: null }, 'You are running the latest version.'],
    ['checking', { phase: { state: 'checking' } }, 'Checking for a new version…'],
    ['a download of known size', { phase: { state: 'downloading', version: '1.2.0', downloaded: 512, total: 2048 } }, 'Downloading version 1.2.0… 25%'],
    ['a download of unknown size', { phase: { state: 'downloading', version: '1.2.0', downloaded: 512, total: null } }, 'Downloading version 1.2.0…'],
    ['a ready version', { phase: { state: 'ready', version: '1.2.0', notes: null } }, 'Version 1.2.0 of Ambervault is downloaded and ready.'],
    ['a failure', { phase: { state: 'failed', message: 'feed unreachable' } }, 'Could not update: feed unreachable'],
    ['idle with automatic updates', { phase: { state: 'idle' } }, 'Ambervault looks for a new version shortly after it starts.'],
    ['idle without', { phase: { state: 'idle' }, settings: { automatic: false, install_in_background: false } }, 'Not checked yet.'],
    ['a portable copy', { manual: 'portable' }, 'This portable copy does not update itself. Download the new version from Ambrel Cloud and replace this folder.'],
    ['a development build', { manual: 'development' }, 'This build was not made by an installer, so it does not update itself.'],
  ])('the settings line for %s', (_, fields, text) => {
    const line = updateStatusLine(view(fields), 'en');
    expect(translate('en', line.text, line.values)).toBe(text);
    expect(line.error ?? false).toBe(fields.phase?.state === 'failed');
  });

  it('dates the last check and counts the download', () => {
    const line = updateStatusLine(view({ last_checked: 1_700_000_000 }), 'en');
    expect(line.text).toBe('You have the latest version (checked {time}).');
    expect(line.values?.time).toMatch(/\d/);
    expect(downloadPercent(view({ phase: { state: 'downloading', version: '2', downloaded: 3, total: 3 } }))).toBe(100);
    expect(downloadPercent(view({ phase: { state: 'downloading', version: '2', downloaded: 1, total: 0 } }))).toBeNull();
    expect(downloadPercent(view())).toBeNull();
  });
});
