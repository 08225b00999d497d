/** The commands only the settings page uses: pinned upload destinations, desktop integration, the log file. */
import { invokeCommand } from '../ipc/client';

export const quickUploadApi = {
  listPins: () => invokeCommand('list_pinned_destinations', {}),
  unpin: (id: string) => invokeCommand('unpin_destination', { id }),
};

export const desktopApi = {
  get: () => invokeCommand('get_desktop_integration', {}),
  set: (contextMenu: boolean, startAtLogin: boolean) =>
    invokeCommand('set_desktop_integration', { contextMenu, startAtLogin }),
};

export const logApi = {
  getLogFileInfo: () => invokeCommand('get_log_file_info', {}),
};
