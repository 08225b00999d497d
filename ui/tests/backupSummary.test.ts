import { describe, expect, it } from 'vitest';
import type { SyncJob, TargetState } from '../src/ipc/backupRecords';
import { backupSummary } from '../src/home/backupSummary';
import { plan, target } from './support/backupFixtures';

const now = 10_000_000;
const state = (fields: Partial<TargetState> = {}): TargetState => ({
  target_id: 't1',
  next_run: null,
  last_run: null,
  last_success_at: now - 100,
  last_source_bytes: null,
  blocked: null,
  ...fields,
});
const docs = { kind: 'local' as const, path: '/docs' };
const bucket = (name: string) => ({ kind: 'storage' as const, profile_id: 'p1', bucket: name, prefix: '' });

describe('home backup summary', () => {
  it('counts each figure per plan', () => {
    const current = plan('current', docs, [target({ destination: bucket('locked') })], { targets: [state()] });
    const copy = plan('copy', docs, [target({ destination: bucket('plain') })], { targets: [state({ last_success_at: null })] });
    const summary = backupSummary(
      [current, copy],
      new Map([['p1\nlocked', { bucket: 'locked', versioning: 'Enabled', object_lock: true }]]),
      now,
    );
    expect(summary).toMatchObject({ sources: 2, current: 1, secondCopy: 2, locked: 1, versioned: 1, unchecked: 1, lastBackupAt: now - 100 });
  });

  it('lists enabled plans needing attention: blocked, then failed, then overdue', () => {
    const overdue = plan('overdue', docs, [target()], { targets: [state({ last_success_at: now - 259_201 })] });
    const failed = plan('failed', docs, [target()], {
      targets: [state({ last_run: { status: 'failed' } as TargetState['last_run'] })],
    });
    const blocked = plan('blocked', docs, [target()], {
      targets: [state({ blocked: { at: now, report: {} as NonNullable<TargetState['blocked']>['report'] }, last_success_at: now - 999_999 })],
    });
    const paused: SyncJob = { ...blocked, id: 'paused', enabled: false };
    const summary = backupSummary([overdue, failed, paused, blocked], new Map(), now);
    expect(summary.attention.map((a) => `${a.plan.id}:${a.reason}`)).toEqual(['blocked:blocked', 'failed:failed', 'overdue:overdue']);
    expect(backupSummary([], new Map(), now).lastBackupAt).toBeNull();
  });
});
