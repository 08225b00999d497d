import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import type { ReactElement } from 'react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConnectionEditor } from '../src/backup/connections/ConnectionEditor';
import { PlanEditor } from '../src/backup/editor/PlanEditor';
import ProfileDialog from '../src/profiles/ProfileDialog';
import { memoryBackEnd } from './support/fakeHost';
import { installHost, removeHost } from './support/install';

beforeEach(() => {
  installHost(memoryBackEnd().handlers);
});
afterEach(() => {
  cleanup();
  removeHost();
});

const QUESTION = 'Discard unsaved changes?';

/** Each editor, how it is opened, and a field to type into. */
const EDITORS: Array<[string, (onClose: () => void) => ReactElement, RegExp]> = [
  ['a new storage profile', (onClose) => <ProfileDialog open profile={null} onClose={onClose} />, /Profile name/],
  ['a new connection', (onClose) => <ConnectionEditor open connection={null} initialType="sftp" onClose={onClose} onSaved={vi.fn()} />, /Server address/],
  ['a new backup plan', (onClose) => <PlanEditor open plan={null} connections={[]} onClose={onClose} onSaved={vi.fn()} />, /Plan name/],
];

function open(editor: (onClose: () => void) => ReactElement) {
  const onClose = vi.fn();
  render(<MemoryRouter>{editor(onClose)}</MemoryRouter>);
  const create = screen.queryByRole('button', { name: 'Create profile' });
  if (create) fireEvent.click(create);
  return onClose;
}

const pressEscape = () => fireEvent.keyDown(screen.getAllByRole('dialog')[0]!, { key: 'Escape' });
const answer = async (button: 'Keep editing' | 'Discard changes') => {
  fireEvent.click(within(await screen.findByRole('dialog', { name: QUESTION })).getByRole('button', { name: button }));
  await waitFor(() => expect(screen.queryByText(QUESTION)).toBeNull());
};

describe('the question before typed changes are thrown away', () => {
  it.each(EDITORS)('%s asks on Escape, keeps the typing on "Keep editing" and closes on "Discard changes"', async (_name, editor, field) => {
    const onClose = open(editor);
    fireEvent.change(screen.getByLabelText(field), { target: { value: 'Office files' } });
    pressEscape();
    await answer('Keep editing');
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByLabelText(field) as HTMLInputElement).value).toBe('Office files');
    pressEscape();
    await answer('Discard changes');
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each(EDITORS)('%s closes at once when nothing was typed', (_name, editor) => {
    const onClose = open(editor);
    pressEscape();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByText(QUESTION)).toBeNull();
  });

  it('asks before "Cancel" takes a typed new profile back to the list', async () => {
    const onClose = open(EDITORS[0]![1]);
    fireEvent.change(screen.getByLabelText(/Profile name/), { target: { value: 'Office' } });
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await answer('Discard changes');
    await screen.findByText('Storage profiles');
    expect(onClose).not.toHaveBeenCalled();
  });
});
