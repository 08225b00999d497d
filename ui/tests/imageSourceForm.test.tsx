import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ImageSource } from '../src/ipc/backupRecords';
import { ImageForm } from '../src/backup/editor/SourceForms';
import { newSource } from '../src/backup/editor/editorRules';

afterEach(cleanup);

const context = { activeProfileId: 'p1', connections: [], collectorIds: [] };

function openstackForm(source: ImageSource) {
  const onChange = vi.fn();
  render(
    <ImageForm source={source} secret="" hasSavedSecret={false} jobId={null} connections={[]} onChange={onChange} onSecret={vi.fn()} onAddConnection={vi.fn()} />,
  );
  return { onChange, box: screen.getByRole('checkbox', { name: 'Accept a self-signed certificate on the API' }) };
}

describe('the OpenStack source form', () => {
  it('starts with certificate checks on and says what turning them off gives up', () => {
    const source = newSource('openstack', context) as ImageSource;
    expect(source.tls_insecure).toBe(false);
    const { onChange, box } = openstackForm(source);
    expect((box as HTMLInputElement).checked).toBe(false);
    expect(screen.getByText(/without checking their certificates or names/).textContent).toMatch(/pose as the cloud, read the credential secret and the images/);

    fireEvent.click(box);
    expect(onChange).toHaveBeenLastCalledWith(expect.objectContaining({ tls_insecure: true }));
  });

  it('shows a chosen unchecked connection as ticked, still with its warning', () => {
    const { box } = openstackForm({ ...(newSource('openstack', context) as ImageSource), tls_insecure: true });
    expect((box as HTMLInputElement).checked).toBe(true);
    expect(screen.getByText(/a machine on the way could pose as the cloud/)).toBeTruthy();
  });
});
