/** Rules of the collector dialogs: ports, pairing codes, disk picks and sizes. */
import type { CollectorDisk } from '../../ipc/backupRecords';
import { msg, t } from '../../i18n/translate';

export const COLLECTOR_PORT = 19644;

export function validPort(text: string): boolean {
  if (!/^\d+$/.test(text)) return false;
  const port = Number(text);
  return port >= 1024 && port <= 65535;
}

/** The pairing code without blanks and hyphens, in capitals. */
export const pairingCode = (typed: string) => typed.replace(/[\s-]/g, '').toUpperCase();
export const codeReady = (typed: string) => pairingCode(typed).length === 16;

const supportedIds = (disks: readonly CollectorDisk[]) => disks.filter((disk) => disk.supported).map((disk) => disk.id);

/** Whether a disk shows ticked: an empty pick means every supported disk. */
export function diskTicked(disk: CollectorDisk, machines: readonly string[]): boolean {
  return disk.supported && (machines.length === 0 || machines.includes(disk.id));
}

/** The pick after a disk is ticked or unticked; a pick of every supported disk is stored empty. */
export function toggleDisk(disks: readonly CollectorDisk[], machines: readonly string[], id: string, ticked: boolean): string[] {
  const all = supportedIds(disks);
  const current = machines.length === 0 ? all : machines.filter((m) => all.includes(m));
  const next = ticked ? [...current.filter((m) => m !== id), id] : current.filter((m) => m !== id);
  const everything = all.every((m) => next.includes(m));
  return everything ? [] : all.filter((m) => next.includes(m));
}

/** Decimal sizes of the collector dialogs. */
export function decimalSize(bytes: number): string {
  if (bytes >= 1e12) return `${(bytes / 1e12).toFixed(1)} TB`;
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  return `${Math.max(0, Math.round(bytes / 1e6))} MB`;
}

const METHODS: Record<string, string> = {
  clone: msg('copied file by file'),
  snapshot: msg('LVM snapshot'),
  vss: msg('VSS snapshot'),
  stable: msg('read until two reads match'),
  header: msg('swap: header only'),
  raw: msg('read as it is'),
};

export function methodText(method: string): string {
  return t(METHODS[method] ?? msg('not supported'));
}

/** Digits only; an empty field means 0 and a 0 shows empty. */
export const numberField = {
  show: (value: number) => (value ? String(value) : ''),
  read: (text: string) => Number(text.replace(/\D/g, '') || '0'),
};
