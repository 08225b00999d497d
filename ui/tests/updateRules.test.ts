import { describe, expect, it } from 'vitest';
import type { UpdateStateView } from '../src/ipc/commands';
import { askOpen, busyLine, focusCheckDue } from '../src/update/rules';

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
});
