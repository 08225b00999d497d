import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { findClashes, ReplaceDialog, takenVersions, versionsOf, withoutClashes } from '../src/common/uploadClash';

afterEach(cleanup);

function ask(paths: string[], taken: string[]) {
  const onChoice = vi.fn();
  render(<ReplaceDialog clash={findClashes(paths, taken)!} onCancel={vi.fn()} onChoice={onChoice} />);
  return onChoice;
}

describe('the question before names that are taken are replaced', () => {
  it('names a single taken file once', () => {
    ask(['/home/me/notes.txt'], ['notes.txt']);
    expect(screen.getAllByText(/notes\.txt/)).toHaveLength(1);
  });

  it('lists the names when several are taken', () => {
    ask(['/home/me/a.txt', '/home/me/b.txt'], ['a.txt', 'b.txt']);
    expect(screen.getByText('2 names are already in this folder.')).toBeTruthy();
    expect(screen.getByText('a.txt')).toBeTruthy();
    expect(screen.getByText('b.txt')).toBeTruthy();
  });

  it.each([
    { button: 'Replace', choice: { paths: ['/home/me/a.txt', '/home/me/b.txt'], replacing: ['/home/me/a.txt'] } },
    { button: 'Skip those', choice: { paths: ['/home/me/b.txt'], replacing: [] } },
  ])('$button lets only the names asked about replace', ({ button, choice }) => {
    const onChoice = ask(['/home/me/a.txt', '/home/me/b.txt'], ['a.txt']);
    fireEvent.click(screen.getByRole('button', { name: button }));
    expect(onChoice).toHaveBeenCalledWith(choice);
  });
});

describe('the look-up of each picked name', () => {
  const taken: Record<string, Record<string, string>> = { 'up/a.txt': { 'up/a.txt': '"e1"' }, 'up/far.txt': { 'up/far.txt': '"e2"' } };
  const keyOf = (path: string) => `up/${path.split('/').pop()}`;
  const lookUp = (path: string) => (keyOf(path) === 'up/broken.txt' ? Promise.reject(new Error('offline')) : Promise.resolve(taken[keyOf(path)] ?? {}));
  const paths = ['/home/me/a.txt', '/home/me/far.txt', '/home/me/new.txt', '/home/me/broken.txt'];

  it('finds taken names beyond the loaded rows, with the version asked about', async () => {
    const found = await takenVersions(paths, lookUp);
    // Only a.txt is on the loaded page; far.txt is found by its look-up.
    expect(found.versions).toEqual({ '/home/me/a.txt': { 'up/a.txt': '"e1"' }, '/home/me/far.txt': { 'up/far.txt': '"e2"' } });
    const clash = findClashes(paths, ['a.txt'], found)!;
    expect(clash.clashes).toEqual(['a.txt', 'far.txt']);
    expect(withoutClashes(clash)).toEqual(['/home/me/new.txt']);
    expect(versionsOf(found.versions, ['/home/me/far.txt', '/home/me/new.txt'])).toEqual({ 'up/far.txt': '"e2"' });
  });

  it.each([
    { button: 'Replace', choice: { paths: ['/home/me/a.txt', '/home/me/far.txt', '/home/me/new.txt'], replacing: ['/home/me/a.txt', '/home/me/far.txt'] } },
    { button: 'Skip those', choice: { paths: ['/home/me/new.txt'], replacing: [] } },
  ])('names a file whose look-up failed, which $button neither replaces nor sends', async ({ button, choice }) => {
    const onChoice = vi.fn();
    render(<ReplaceDialog clash={findClashes(paths, ['a.txt', 'broken.txt'], await takenVersions(paths, lookUp))!} onCancel={vi.fn()} onChoice={onChoice} />);
    expect(screen.getByText('"broken.txt" could not be checked and is not uploaded: offline')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: button }));
    expect(onChoice).toHaveBeenCalledWith(choice);
  });

  it('asks even when only a look-up failed, and offers to send the others', async () => {
    const onChoice = vi.fn();
    const picked = ['/home/me/new.txt', '/home/me/broken.txt'];
    render(<ReplaceDialog clash={findClashes(picked, [], await takenVersions(picked, lookUp))!} onCancel={vi.fn()} onChoice={onChoice} />);
    expect(screen.getByText('Some names could not be checked')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Replace' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Skip those' }));
    expect(onChoice).toHaveBeenCalledWith({ paths: ['/home/me/new.txt'], replacing: [] });
  });
});
