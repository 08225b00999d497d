/** The command of the URL import editor. */
import { invokeCommand } from '../ipc/client';
import type { UrlImportEntry } from '../ipc/records';

export const urlImportApi = {
  importUrls: (bucket: string, region: string | null, prefix: string, entries: UrlImportEntry[], expectedProfileId: string) =>
    invokeCommand('queue_url_imports', { bucket, region, prefix, entries, expectedProfileId }),
};
