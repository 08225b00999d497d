/** The updater's commands. */
import { invokeCommand } from '../ipc/client';
import type { UpdateSettings } from '../ipc/commands';

export const updateApi = {
  status: () => invokeCommand('update_status', {}),
  check: () => invokeCommand('update_check', {}),
  install: () => invokeCommand('update_install', {}),
  busy: () => invokeCommand('update_busy', {}),
  saveSettings: (settings: UpdateSettings) => invokeCommand('update_save_settings', { settings }),
  installWhenIdle: (enabled: boolean) => invokeCommand('update_install_when_idle', { enabled }),
  dismissInstalled: () => invokeCommand('update_dismiss_installed', {}),
};
