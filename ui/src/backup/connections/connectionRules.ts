/** Rules of the connection editor: its form, what it still needs, and the input it sends. */
import type { Connection, ConnectionInput, ConnectionKind, ConnectionType, SignInResult, WebdavVendor } from '../../ipc/backupRecords';
import { msg, t } from '../../i18n/translate';

export const CONNECTION_TYPES: ConnectionType[] = ['sftp', 'smb', 'webdav', 'ftps', 'onedrive', 'google_drive'];

export const TYPE_TEXTS: Record<ConnectionType, { label: string; hint: string }> = {
  sftp: { label: msg('SFTP server'), hint: msg('Linux and most NAS devices (SSH).') },
  smb: { label: msg('SMB / Windows share'), hint: msg('Windows file servers and NAS shares on your network.') },
  webdav: { label: msg('WebDAV'), hint: msg('Nextcloud, ownCloud, SharePoint and other WebDAV servers (https only).') },
  ftps: { label: msg('FTPS server'), hint: msg('FTP with TLS encryption. Plain FTP is not supported.') },
  onedrive: { label: msg('OneDrive / SharePoint'), hint: msg('Personal or work Microsoft account.') },
  google_drive: { label: msg('Google Drive'), hint: msg('Personal or Google Workspace account, including shared drives.') },
};

export const VENDORS: Array<{ value: WebdavVendor; label: string }> = [
  { value: 'nextcloud', label: 'Nextcloud' },
  { value: 'owncloud', label: 'ownCloud' },
  { value: 'sharepoint', label: 'SharePoint Online' },
  { value: 'sharepoint-ntlm', label: msg('SharePoint (on-premises, NTLM)') },
  { value: 'other', label: msg('Other') },
];

export const isCloudType = (type: ConnectionType) => type === 'onedrive' || type === 'google_drive';

export function defaultPort(type: ConnectionType, implicitTls = false): string {
  if (type === 'smb') return '445';
  if (type === 'ftps') return implicitTls ? '990' : '21';
  return '22';
}

/** The editor's fields. */
export interface ConnectionForm {
  type: ConnectionType;
  name: string;
  host: string;
  port: string;
  user: string;
  domain: string;
  url: string;
  vendor: WebdavVendor;
  keySignIn: boolean;
  keyFile: string | null;
  implicitTls: boolean;
  readOnly: boolean;
  password: string;
  /** The drive picked from a sign-in made in this dialog ("my-drive" for an empty id). */
  drive: string;
}

export function formOf(connection: Connection | null, type: ConnectionType): ConnectionForm {
  const form: ConnectionForm = {
    type,
    name: '',
    host: '',
    port: defaultPort(type),
    user: '',
    domain: 'WORKGROUP',
    url: 'https://',
    vendor: 'other',
    keySignIn: false,
    keyFile: null,
    implicitTls: false,
    readOnly: true,
    password: '',
    drive: '',
  };
  if (!connection) return form;
  const kind = connection.kind;
  const edited = { ...form, type: kind.type, name: connection.name };
  switch (kind.type) {
    case 'sftp':
      return { ...edited, host: kind.host, port: String(kind.port), user: kind.user, keySignIn: !!kind.key_file, keyFile: kind.key_file };
    case 'smb':
      return { ...edited, host: kind.host, port: String(kind.port), user: kind.user, domain: kind.domain };
    case 'webdav':
      return { ...edited, url: kind.url, vendor: kind.vendor, user: kind.user };
    case 'ftps':
      return { ...edited, host: kind.host, port: String(kind.port), user: kind.user, implicitTls: kind.implicit_tls };
    case 'onedrive':
    case 'google_drive':
      return { ...edited, readOnly: kind.read_only };
  }
}

export const driveValue = (id: string) => (id === '' ? 'my-drive' : id);
const driveId = (value: string) => (value === 'my-drive' ? '' : value);

/** The first thing the form still needs, or null when it can be tested and saved. */
export function connectionRequirement(
  form: ConnectionForm,
  existing: Connection | null,
  signIn: SignInResult | null,
): string | null {
  if (isCloudType(form.type)) {
    if (!signIn && existing?.kind.type !== form.type) return t('Sign in first.');
    return null;
  }
  if (form.type === 'webdav') {
    return form.url.startsWith('https://') && form.url.length > 8 ? null : t('Enter the https:// address.');
  }
  if (!form.host.trim()) return t('Enter the server address.');
  if (!form.user.trim() && form.type !== 'smb') return t('Enter the user name.');
  if (form.type === 'sftp' && form.keySignIn && !form.keyFile) return t('Choose the private key file.');
  if (!existing && !form.password && form.type !== 'smb' && !(form.type === 'sftp' && form.keySignIn))
    return t('Enter the password.');
  return null;
}

function cloudKind(form: ConnectionForm, existing: Connection | null, signIn: SignInResult | null): ConnectionKind | null {
  if (signIn) {
    const drive = signIn.drives.find((d) => driveValue(d.id) === form.drive) ?? signIn.drives[0];
    if (!drive) return null;
    if (form.type === 'onedrive')
      return {
        type: 'onedrive',
        account: signIn.account,
        drive_id: drive.id,
        drive_type: drive.drive_type,
        drive_name: drive.name,
        read_only: signIn.read_only,
      };
    const shared = driveId(driveValue(drive.id)) !== '';
    return {
      type: 'google_drive',
      account: signIn.account,
      shared_drive_id: shared ? drive.id : null,
      shared_drive_name: shared ? drive.name : null,
      read_only: signIn.read_only,
    };
  }
  return existing && existing.kind.type === form.type ? existing.kind : null;
}

function connectionName(form: ConnectionForm, kind: ConnectionKind): string {
  const typed = form.name.trim();
  if (typed) return typed;
  if (kind.type === 'onedrive') return `OneDrive — ${kind.account}`;
  if (kind.type === 'google_drive') return `Google Drive — ${kind.account}`;
  if (kind.type === 'webdav') return kind.url.replace(/^https:\/\//, '').split('/')[0] ?? '';
  return kind.host;
}

/** The input sent to test or save, or null when a cloud drive has neither a sign-in nor a saved drive. */
export function connectionInput(
  form: ConnectionForm,
  existing: Connection | null,
  signIn: SignInResult | null,
): ConnectionInput | null {
  const port = Number(form.port.trim() || defaultPort(form.type, form.implicitTls));
  const host = form.host.trim();
  const user = form.user.trim();
  let kind: ConnectionKind | null;
  switch (form.type) {
    case 'sftp':
      kind = { type: 'sftp', host, port, user, key_file: form.keySignIn ? form.keyFile : null };
      break;
    case 'smb':
      kind = { type: 'smb', host, port, user, domain: form.domain.trim() };
      break;
    case 'webdav':
      kind = { type: 'webdav', url: form.url.trim(), vendor: form.vendor, user };
      break;
    case 'ftps':
      kind = { type: 'ftps', host, port, user, implicit_tls: form.implicitTls };
      break;
    default:
      kind = cloudKind(form, existing, signIn);
  }
  if (!kind) return null;
  return {
    id: existing?.id ?? null,
    name: connectionName(form, kind),
    kind,
    secret: isCloudType(form.type) || !form.password ? null : form.password,
    sign_in_id: signIn?.sign_in_id ?? null,
  };
}

/** The answer of a test, as one line. */
export function testedText(folders: string[]): string {
  if (folders.length === 0) return t('Connected. No folders at the top level.');
  const shown = folders.slice(0, 8).join(', ') + (folders.length > 8 ? '…' : '');
  return t('Connected. Top-level folders: {folders}', { folders: shown });
}
