import { describe, expect, it } from 'vitest';
import { findClashes, withoutClashes } from '../src/common/uploadClash';

describe('names that clash on upload', () => {
  it.each([
    { paths: ['/home/me/a.txt', '/home/me/b.txt'], taken: ['c.txt'], clashes: null, others: null },
    { paths: ['/home/me/a.txt', '/home/me/b.txt'], taken: ['b.txt', 'c.txt'], clashes: ['b.txt'], others: ['/home/me/a.txt'] },
    { paths: ['/home/me/photos/'], taken: ['photos'], clashes: ['photos'], others: [] },
    { paths: ['C:\\Users\\me\\a.txt'], taken: ['a.txt'], clashes: ['a.txt'], others: [] },
    // A name only inside another name is no clash.
    { paths: ['/home/me/a.txt'], taken: ['a.txt.bak', 'txt'], clashes: null, others: null },
  ])('$paths against $taken', ({ paths, taken, clashes, others }) => {
    const clash = findClashes(paths, taken);
    expect(clash?.clashes ?? null).toEqual(clashes);
    expect(clash ? withoutClashes(clash) : null).toEqual(others);
  });
});
