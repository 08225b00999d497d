import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ConnectionEditor } from '../src/backup/connections/ConnectionEditor';

afterEach(cleanup);

function openEditor() {
  const onClose = vi.fn();
  render(<ConnectionEditor open connection={null} initialType="sftp" onClose={onClose} onSaved={vi.fn()} />);
  return onClose;
}

const pressEscape = () => fireEvent.keyDown(screen.getAllByRole('dialog')[0]!, { key: 'Escape' });

describe('adding a connection', () => {
  it('asks before Escape throws away what was typed', async () => {
    const onClose = openEditor();
    fireEvent.change(screen.getByLabelText('Server address'), { target: { value: 'files.example.com' } });
    pressEscape();
    const question = await screen.findByRole('dialog', { name: 'Discard unsaved changes?' });
    fireEvent.click(within(question).getByRole('button', { name: 'Keep editing' }));
    await waitFor(() => expect(screen.queryByText('Discard unsaved changes?')).toBeNull());
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByLabelText('Server address') as HTMLInputElement).value).toBe('files.example.com');

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    fireEvent.click(within(await screen.findByRole('dialog', { name: 'Discard unsaved changes?' })).getByRole('button', { name: 'Discard changes' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('closes at once when nothing was typed', () => {
    const onClose = openEditor();
    pressEscape();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByText('Discard unsaved changes?')).toBeNull();
  });
});
