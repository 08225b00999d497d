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
  render(
    <MemoryRouter>
      <ProfileDialog open profile={null} onClose={vi.fn()} />
    </MemoryRouter>,
  );
  fireEvent.click(screen.getByRole('button', { name: 'Create profile' }));
}

const pickProvider = (name: string) => {
  fireEvent.mouseDown(screen.getByRole('combobox', { name: 'Storage provider' }));
  fireEvent.click(within(screen.getByRole('listbox')).getByRole('option', { name }));
};

describe('the storage profile dialog', () => {
  it('drops the last test result when the storage provider changes', async () => {
    openNewProfile();
    fireEvent.click(screen.getByRole('button', { name: 'Test connection' }));
    await screen.findByText('Connection OK');
    pickProvider('Other S3-compatible service (enter the endpoint)');
    await waitFor(() => expect(screen.queryByText('Connection OK')).toBeNull());
  });
});
