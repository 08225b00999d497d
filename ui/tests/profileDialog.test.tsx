import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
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

function openNewProfile() {
  const onClose = vi.fn();
  render(
    <MemoryRouter>
      <ProfileDialog open profile={null} onClose={onClose} />
    </MemoryRouter>,
  );
  fireEvent.click(screen.getByRole('button', { name: 'Create profile' }));
  return onClose;
}

const pickProvider = (name: string) => {
  fireEvent.mouseDown(screen.getByRole('combobox', { name: 'Storage provider' }));
  fireEvent.click(within(screen.getByRole('listbox')).getByRole('option', { name }));
};

const pressEscape = () => fireEvent.keyDown(screen.getAllByRole('dialog')[0]!, { key: 'Escape' });

describe('the storage profile dialog', () => {
  it('drops the last test result when the storage provider changes', async () => {
    openNewProfile();
    fireEvent.click(screen.getByRole('button', { name: 'Test connection' }));
    await screen.findByText('Connection OK');
    pickProvider('Other S3-compatible service (enter the endpoint)');
    await waitFor(() => expect(screen.queryByText('Connection OK')).toBeNull());
  });

  it('asks before Escape throws away what was typed, and closes at once when nothing was', async () => {
    const onClose = openNewProfile();
    fireEvent.change(screen.getByLabelText(/Profile name/), { target: { value: 'Office' } });
    pressEscape();
    const question = await screen.findByRole('dialog', { name: 'Discard unsaved changes?' });
    fireEvent.click(within(question).getByRole('button', { name: 'Keep editing' }));
    await waitFor(() => expect(screen.queryByText('Discard unsaved changes?')).toBeNull());
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByLabelText(/Profile name/) as HTMLInputElement).value).toBe('Office');

    pressEscape();
    fireEvent.click(within(await screen.findByRole('dialog', { name: 'Discard unsaved changes?' })).getByRole('button', { name: 'Discard changes' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('closes an untouched new profile without asking', () => {
    const onClose = openNewProfile();
    pressEscape();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByText('Discard unsaved changes?')).toBeNull();
  });
});
