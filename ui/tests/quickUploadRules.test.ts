import { describe, expect, it } from 'vitest';
import { addFolder, destinationLabel, destinationOf, folderLevels, initialChoice, initialProfile } from '../src/quickUpload/rules';
import { makeProfile } from './support/fakeHost';

const office = makeProfile({ id: 'p1', name: 'Office' });
const home = makeProfile({ id: 'p2', name: 'Home' });

describe('quick-upload rules', () => {
  it('adds a typed folder below the current one, or ignores it', () => {
    const cases: Array<[string, string, string | null]> = [
      ['', '2024/june/', '2024/june/'],
      ['photos/', ' new ', 'photos/new/'],
      ['photos/', '/', null],
      ['', 'a/../b', null],
      ['', 'a//b', null],
      ['', './x', null],
      ['', '   ', null],
    ];
    for (const [prefix, text, expected] of cases) expect(addFolder(prefix, text), `${prefix} + ${text}`).toBe(expected);
  });

  it('labels destinations and splits the path bar', () => {
    expect(destinationLabel('Office', 'media', 'in/2024/')).toBe('Office › media › in › 2024');
    expect(destinationLabel('Office', 'media', '')).toBe('Office › media');
    expect(folderLevels('a/b/')).toEqual([
      { name: 'a', prefix: 'a/' },
      { name: 'b', prefix: 'a/b/' },
    ]);
  });

  it('chooses the first usable pin and a profile that exists', () => {
    const pins = [
      { id: 'x', profile_id: 'gone', bucket: 'b', prefix: '' },
      { id: 'y', profile_id: 'p2', bucket: 'c', prefix: 'd/' },
    ];
    expect(initialChoice(pins, [office, home])).toEqual({ kind: 'pin', id: 'y' });
    expect(initialChoice(pins.slice(0, 1), [office])).toEqual({ kind: 'custom' });
    expect(initialProfile('p2', 'p1', [office, home])).toBe('p2');
    expect(initialProfile('gone', 'p1', [office, home])).toBe('p1');
    expect(initialProfile(null, null, [home, office])).toBe('p2');
    expect(initialProfile(null, null, [])).toBeNull();
    expect(destinationOf({ kind: 'pin', id: 'y' }, pins, { profileId: null, bucket: null, prefix: '', pin: true })).toEqual({
      profileId: 'p2',
      bucket: 'c',
      prefix: 'd/',
      pin: false,
    });
    expect(destinationOf({ kind: 'custom' }, pins, { profileId: 'p1', bucket: null, prefix: '', pin: true })).toBeNull();
  });
});
