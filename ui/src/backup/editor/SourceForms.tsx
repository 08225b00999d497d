/** The forms of a plan's source: the picker tiles, folders, databases and machine images. */
import {
  Alert,
  Autocomplete,
  Box,
  Button,
  ButtonBase,
  Checkbox,
  FormControlLabel,
  MenuItem,
  Paper,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { useState } from 'react';
import { syncJobsApi } from '../../ipc/api';
import type { Connection, ConnectionType, DatabaseSource, ImageSource, Place, Source, TlsMode } from '../../ipc/backupRecords';
import { copyToClipboard } from '../../ipc/client';
import { errorText } from '../../ipc/host';
import { useT } from '../../i18n/translate';
import { databaseLabel } from '../../common/backup/labels';
import { MONO_FONT } from '../../common/theme';
import { toast } from '../../common/toasts';
import { CollectorSourceForm } from '../collectors/CollectorDialogs';
import { AmbrelFolderPicker, ConnectionFolderPicker, LocalFolderPicker } from './pickers';
import { isSudoRefusal, serverImagesShown, SOURCE_TILES, sudoCommands, sudoUser, type SourceChoice } from './editorRules';

export const isWindows = () => /windows/i.test(navigator.userAgent);
export const isLinux = () => /linux/i.test(navigator.userAgent) && !/android/i.test(navigator.userAgent);

/** Asks the page to open the connection editor for some types and hands the new connection to `select`. */
export type AddConnection = (types: ConnectionType[], select: (connection: Connection) => void) => void;

export function SourcePicker({ chosen, onPick }: { chosen: SourceChoice | null; onPick(choice: SourceChoice): void }) {
  const t = useT();
  const groups = serverImagesShown ? SOURCE_TILES : SOURCE_TILES.slice(0, 2);
  return (
    <Stack spacing={1.5}>
      {groups.map((group) => (
        <Box key={group.group}>
          <Typography variant="subtitle2" sx={{ mb: 0.5 }}>
            {t(group.group)}
          </Typography>
          <Box sx={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(170px, 1fr))', gap: 1 }}>
            {group.tiles.map((tile) => (
              <ButtonBase key={tile.choice} onClick={() => onPick(tile.choice)} sx={{ borderRadius: 1, textAlign: 'left' }}>
                <Paper
                  variant="outlined"
                  aria-pressed={chosen === tile.choice}
                  sx={{ p: 1, width: '100%', borderColor: chosen === tile.choice ? 'primary.main' : undefined, borderWidth: chosen === tile.choice ? 2 : 1 }}
                >
                  <Typography sx={{ fontWeight: 600, fontSize: 14 }}>{t(tile.label)}</Typography>
                  <Typography variant="caption" color="text.secondary">
                    {t(tile.sub)}
                  </Typography>
                </Paper>
              </ButtonBase>
            ))}
          </Box>
        </Box>
      ))}
    </Stack>
  );
}

/** A choice among saved connections, with "Add connection…" last. */
export function ConnectionChoice(props: {
  label: string;
  value: string;
  connections: Connection[];
  types: ConnectionType[];
  hint?: string;
  disabled?(connection: Connection): boolean;
  onChange(id: string): void;
  onAdd(): void;
}) {
  const t = useT();
  const offered = props.connections.filter((c) => props.types.includes(c.kind.type));
  return (
    <TextField
      select
      size="small"
      label={props.label}
      value={offered.some((c) => c.id === props.value) ? props.value : ''}
      helperText={props.hint}
      onChange={(event) => (event.target.value === '__add' ? props.onAdd() : props.onChange(event.target.value))}
      sx={{ minWidth: 260 }}
    >
      {offered.map((c) => (
        <MenuItem key={c.id} value={c.id} disabled={props.disabled?.(c)}>
          {c.name}
        </MenuItem>
      ))}
      <MenuItem value="__add">{t('Add connection…')}</MenuItem>
    </TextField>
  );
}

export function FilesSourceForm(props: {
  source: Place;
  type: ConnectionType | null;
  connections: Connection[];
  onChange(source: Place): void;
  onAddConnection: AddConnection;
}) {
  const t = useT();
  const { source, onChange } = props;
  if (source.kind === 'local')
    return <LocalFolderPicker path={source.path} title={t('Choose the folder to back up')} onChange={(path) => onChange({ kind: 'local', path })} />;
  if (source.kind === 'storage')
    return (
      <AmbrelFolderPicker
        allowNewFolders={false}
        value={source}
        onChange={(value) => onChange({ kind: 'storage', ...value })}
      />
    );
  const connection = props.connections.find((c) => c.id === source.connection_id);
  const type = connection?.kind.type ?? props.type;
  return (
    <Stack spacing={1.5}>
      <ConnectionChoice
        label={t('Connection')}
        value={source.connection_id}
        connections={props.connections}
        types={type ? [type] : []}
        onChange={(id) => onChange({ kind: 'connection', connection_id: id, path: '' })}
        onAdd={() =>
          props.onAddConnection(type ? [type] : [], (added) => onChange({ kind: 'connection', connection_id: added.id, path: '' }))
        }
      />
      {connection ? (
        <ConnectionFolderPicker
          connectionId={connection.id}
          path={source.path}
          sftp={connection.kind.type === 'sftp'}
          allowNewFolders={false}
          onChange={(path) => onChange({ ...source, path })}
        />
      ) : null}
    </Stack>
  );
}

const TLS_MODES: TlsMode[] = ['off', 'prefer', 'require', 'verify'];

/** A source secret: typed here, kept in the keychain, never shown once saved. */
function SecretField(props: { label: string; value: string; saved: boolean; onChange(secret: string): void }) {
  const t = useT();
  return (
    <TextField
      size="small"
      type="password"
      label={props.label}
      autoComplete="new-password"
      value={props.value}
      placeholder={props.saved ? t('Saved; leave empty to keep it') : undefined}
      helperText={t('Kept in the operating system keychain')}
      onChange={(event) => props.onChange(event.target.value)}
      sx={{ flex: 1 }}
    />
  );
}

export function DatabaseForm(props: {
  source: DatabaseSource;
  secret: string;
  hasSavedSecret: boolean;
  jobId: string | null;
  onChange(source: DatabaseSource): void;
  onSecret(secret: string): void;
}) {
  const t = useT();
  const { source } = props;
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const [result, setResult] = useState<{ line: string; warning: string | null; error: string | null } | null>(null);
  const [checking, setChecking] = useState(false);
  const sqlServer = source.engine === 'sqlserver';
  const change = (next: Partial<DatabaseSource>) => {
    setResult(null);
    props.onChange({ ...source, ...next });
  };
  const tlsTexts: Record<TlsMode, string> = {
    off: t('Off'),
    // Both take any certificate: say so, so that no one takes them for a checked connection.
    prefer: t('When available, server not verified'),
    require: t('Required, server not verified'),
    verify: t('Required, certificate checked'),
  };
  const check = async () => {
    setChecking(true);
    setResult(null);
    try {
      const answer = await syncJobsApi.checkDatabase(source, props.secret || null, props.jobId);
      setSuggestions(answer.databases);
      const parts = [answer.version, source.engine === 'mongodb' ? null : t('{count} database(s)', { count: answer.databases.length }), answer.tool];
      setResult({ line: parts.filter(Boolean).join(' · '), warning: answer.warning ?? null, error: null });
    } catch (failure) {
      setResult({ line: '', warning: null, error: errorText(failure) });
    } finally {
      setChecking(false);
    }
  };
  const engine = databaseLabel(source.engine);
  const packages: Record<string, string> = {
    postgres: 'postgresql-client',
    mysql: 'mysql-client, mariadb-client',
    mongodb: 'MongoDB Database Tools',
  };
  return (
    <Stack spacing={1.5}>
      <Stack direction="row" spacing={1.5}>
        <TextField
          size="small"
          label={sqlServer ? t('Server (host or host\\instance)') : t('Server')}
          placeholder={sqlServer ? 'SQLSRV01' : 'db01.example.com'}
          value={source.host}
          onChange={(event) => change({ host: event.target.value.trim() })}
          sx={{ flex: 1 }}
        />
        <TextField
          size="small"
          label={t('Port')}
          value={source.port}
          onChange={(event) => {
            const value = Number(event.target.value);
            change({ port: Number.isInteger(value) && value >= 0 && value <= 65535 ? value : 0 });
          }}
          sx={{ width: 110 }}
        />
        <TextField
          select
          size="small"
          label={sqlServer ? t('Encryption') : t('SSL / TLS')}
          value={source.tls}
          onChange={(event) => change({ tls: event.target.value as TlsMode })}
          sx={{ minWidth: 160 }}
        >
          {TLS_MODES.map((mode) => (
            <MenuItem key={mode} value={mode}>
              {tlsTexts[mode]}
            </MenuItem>
          ))}
        </TextField>
      </Stack>
      {sqlServer ? (
        <TextField
          select
          size="small"
          label={t('Sign in with')}
          value={source.windows_auth ? 'windows' : 'sql'}
          onChange={(event) => change({ windows_auth: event.target.value === 'windows' })}
        >
          <MenuItem value="sql">{t('SQL Server login')}</MenuItem>
          <MenuItem value="windows">{t('Windows (the account running Ambervault)')}</MenuItem>
        </TextField>
      ) : null}
      {!source.windows_auth ? (
        <Stack direction="row" spacing={1.5}>
          <TextField size="small" label={t('User')} value={source.user} onChange={(event) => change({ user: event.target.value })} sx={{ flex: 1 }} />
          <SecretField
            label={t('Password')}
            value={props.secret}
            saved={props.hasSavedSecret}
            onChange={(secret) => {
              setResult(null);
              props.onSecret(secret);
            }}
          />
        </Stack>
      ) : null}
      {source.engine === 'mongodb' ? (
        <TextField
          size="small"
          label={t('Authentication database')}
          placeholder="admin"
          value={source.auth_database}
          onChange={(event) => change({ auth_database: event.target.value.trim() })}
        />
      ) : null}
      <Autocomplete
        multiple
        freeSolo
        size="small"
        options={suggestions}
        value={source.databases}
        onChange={(_, value) => change({ databases: [...new Set(value.map((v) => v.trim()).filter(Boolean))] })}
        renderInput={(params) => (
          <TextField
            {...params}
            label={t('Databases')}
            placeholder={source.databases.length ? undefined : t('All databases (empty)')}
            helperText={
              source.databases.length
                ? undefined
                : t('Empty backs up every database except the system ones. Check the connection to pick from the list.')
            }
          />
        )}
      />
      {sqlServer ? (
        <>
          <TextField
            size="small"
            label={t('Folder SQL Server writes backups to')}
            placeholder="D:\SQLBackup"
            helperText={t('As the database server sees it.')}
            value={source.server_folder}
            onChange={(event) => change({ server_folder: event.target.value })}
          />
          <TextField
            size="small"
            label={t('Same folder from this computer (optional)')}
            placeholder="\\SQLSRV01\SQLBackup"
            helperText={t('Leave empty when Ambervault runs on the database server.')}
            value={source.local_folder}
            onChange={(event) => change({ local_folder: event.target.value })}
          />
          <Typography variant="body2" color="text.secondary">
            {t(
              'SQL Server writes the .bak file itself, as a copy-only backup that does not disturb your own backup chain. Run Ambervault on the database server, or use a shared folder both can reach.',
            )}
          </Typography>
        </>
      ) : null}
      <Box>
        <Button variant="outlined" disabled={checking || !source.host} onClick={() => void check()}>
          {t('Check connection')}
        </Button>
        {result?.line ? <Typography sx={{ mt: 1 }}>{result.line}</Typography> : null}
        {result?.warning ? <Alert severity="warning" sx={{ mt: 1 }}>{result.warning}</Alert> : null}
        {result?.error ? <Alert severity="error" sx={{ mt: 1 }}>{result.error}</Alert> : null}
      </Box>
      <Typography variant="body2" color="text.secondary">
        {sqlServer
          ? t(
              'Ambervault signs in to SQL Server itself; nothing else needs to be installed. Use an account that can back up every database (db_backupoperator, or sysadmin).',
            )
          : isLinux()
            ? t(
                'On Linux, {engine} dumps are made with the {engine} client tools installed on this computer ({tool}). Use an account that can read every database to back up.',
                { engine, tool: packages[source.engine] ?? '' },
              )
            : t('{engine} dumps are made with the tools that come with Ambervault. Use an account that can read every database to back up.', {
                engine,
              })}
      </Typography>
    </Stack>
  );
}

/** What to do when the server refuses sudo: a drop-in that allows only the image commands. */
export function SudoHelp({ user }: { user: string | null }) {
  const t = useT();
  const name = sudoUser(user);
  const commands = sudoCommands(name);
  const copy = async () => {
    try {
      await copyToClipboard(commands.join('\n'));
      toast.success(t('Commands copied'));
    } catch (failure) {
      toast.error(t('Copy failed'), errorText(failure));
    }
  };
  return (
    <Alert severity="warning">
      <Typography sx={{ fontWeight: 600 }}>{t('{user} may not run these commands with sudo on this server yet.', { user: name })}</Typography>
      <Typography variant="body2" sx={{ my: 1 }}>
        {t(
          'If you can become root there (su - with the root password), run this once on the server: {user} can then run the image commands with sudo without a password, and nothing else. Then list again.',
          { user: user ? name : 'SSH' },
        )}
      </Typography>
      <Box component="pre" sx={{ fontFamily: MONO_FONT, fontSize: 12, whiteSpace: 'pre-wrap', wordBreak: 'break-all', m: 0 }}>
        {commands.join('\n')}
      </Box>
      <Button size="small" onClick={() => void copy()} sx={{ mt: 1 }}>
        {t('Copy commands')}
      </Button>
    </Alert>
  );
}

export function ImageForm(props: {
  source: ImageSource;
  secret: string;
  hasSavedSecret: boolean;
  jobId: string | null;
  connections: Connection[];
  onChange(source: ImageSource): void;
  onSecret(secret: string): void;
  onAddConnection: AddConnection;
}) {
  const t = useT();
  const { source } = props;
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const [listing, setListing] = useState<{ count: number; error: string | null } | null>(null);
  const [busy, setBusy] = useState(false);
  if (source.platform === 'collector')
    return (
      <CollectorSourceForm
        source={source}
        connections={props.connections}
        onChange={props.onChange}
        onAddConnection={(select) => props.onAddConnection(['sftp'], select)}
      />
    );
  const change = (next: Partial<ImageSource>) => {
    setListing(null);
    props.onChange({ ...source, ...next });
  };
  const openstack = source.platform === 'openstack';
  const lvm = source.platform === 'lvm';
  const connection = props.connections.find((c) => c.id === source.connection_id);
  const canList = openstack ? !!source.auth_url && !!source.credential_id && (!!props.secret || props.hasSavedSecret) : !!source.connection_id;
  const list = async () => {
    setBusy(true);
    setListing(null);
    try {
      const found = await syncJobsApi.listMachines(source, props.secret || null, props.jobId);
      setSuggestions(found.map((entry) => entry.name));
      setListing({ count: found.length, error: null });
    } catch (failure) {
      setListing({ count: 0, error: errorText(failure) });
    } finally {
      setBusy(false);
    }
  };
  const machineLabel = openstack ? t('Instances') : lvm ? t('Volumes (group/volume)') : t('Virtual machines');
  const listLabel = openstack ? t('List instances') : lvm ? t('List volumes') : t('List virtual machines');
  const sshUser = connection?.kind.type === 'sftp' ? connection.kind.user : null;
  return (
    <Stack spacing={1.5}>
      {openstack ? (
        <>
          <TextField size="small" label={t('Identity (Keystone) address')} value={source.auth_url} onChange={(event) => change({ auth_url: event.target.value.trim() })} />
          <TextField size="small" label={t('Application credential ID')} value={source.credential_id} onChange={(event) => change({ credential_id: event.target.value.trim() })} />
          <SecretField
            label={t('Application credential secret')}
            value={props.secret}
            saved={props.hasSavedSecret}
            onChange={(secret) => {
              setListing(null);
              props.onSecret(secret.trim());
            }}
          />
          <TextField size="small" label={t('Region (optional)')} placeholder="RegionOne" value={source.region} onChange={(event) => change({ region: event.target.value.trim() })} />
          <FormControlLabel
            control={<Checkbox checked={source.tls_insecure} onChange={(event) => change({ tls_insecure: event.target.checked })} />}
            label={t('Accept a self-signed certificate on the API')}
          />
          <Typography variant="caption" color={source.tls_insecure ? 'warning.main' : 'text.secondary'} sx={{ mt: -1 }}>
            {t(
              'Leave this off unless the cloud uses a certificate of its own making. When on, the identity, compute and image services are reached without checking their certificates or names, so a machine on the way could pose as the cloud, read the credential secret and the images.',
            )}
          </Typography>
        </>
      ) : (
        <>
          <ConnectionChoice
            label={lvm ? t('Linux server (SSH)') : t('KVM host (SSH)')}
            value={source.connection_id}
            connections={props.connections}
            types={['sftp']}
            hint={t('An SFTP connection: its SSH sign-in runs the commands and reads the images.')}
            onChange={(id) => change({ connection_id: id })}
            onAdd={() => props.onAddConnection(['sftp'], (added) => change({ connection_id: added.id }))}
          />
          <TextField
            size="small"
            label={t('Temporary folder on the server')}
            helperText={t('Needs room for the compressed images; emptied after each run.')}
            value={source.temp_dir}
            onChange={(event) => change({ temp_dir: event.target.value })}
          />
          {lvm ? (
            <TextField
              size="small"
              label={t('Snapshot space')}
              helperText={t('Room for changes while the volume is read, such as 10G.')}
              value={source.snapshot_size}
              onChange={(event) => change({ snapshot_size: event.target.value })}
            />
          ) : null}
          <FormControlLabel
            control={<Checkbox checked={source.sudo} onChange={(event) => change({ sudo: event.target.checked })} />}
            label={t('Run the commands with sudo')}
          />
        </>
      )}
      <Autocomplete
        multiple
        freeSolo
        size="small"
        options={suggestions}
        value={source.machines}
        onChange={(_, value) => change({ machines: [...new Set(value.map((v) => v.trim()).filter(Boolean))] })}
        renderInput={(params) => <TextField {...params} label={machineLabel} placeholder={openstack ? 'erp-app01' : lvm ? 'vg0/root' : 'erp-db01'} />}
      />
      <Box>
        <Button variant="outlined" disabled={!canList || busy} onClick={() => void list()}>
          {listLabel}
        </Button>
        {listing && !listing.error && (!lvm || listing.count > 0) ? (
          <Typography sx={{ mt: 1 }}>{t('{count} found; pick them above', { count: listing.count })}</Typography>
        ) : null}
        {listing && !listing.error && lvm && listing.count === 0 ? (
          <Alert severity="warning" sx={{ mt: 1 }}>
            {t(
              'This server has no LVM volume (its disks are plain partitions), so there is nothing to snapshot over SSH. Back up its databases with a database plan, or the whole virtual machine from its host or cloud.',
            )}
          </Alert>
        ) : null}
        {listing?.error ? (
          source.sudo && isSudoRefusal(listing.error) ? (
            <Box sx={{ mt: 1 }}>
              <SudoHelp user={sshUser} />
            </Box>
          ) : (
            <Alert severity="error" sx={{ mt: 1 }}>
              {listing.error}
            </Alert>
          )
        ) : null}
      </Box>
      <Typography variant="body2" color="text.secondary">
        {openstack
          ? t(
              'Each run: snapshot of the instance, download (Ceph raw disks are packed as compressed qcow2), then the temporary image is deleted in OpenStack. Instances that boot from a volume are not supported yet.',
            )
          : lvm
            ? t(
                'Each run: LVM snapshot, packed as compressed qcow2 (with qemu-img on the server, or here), then the snapshot is removed. The volume stays in use.',
              )
            : t(
                'Each run: a disk-only snapshot (file systems frozen when qemu-guest-agent runs), each disk packed as compressed qcow2 with qemu-img on the host, then the snapshot is merged back. The machine keeps running; its definition (domain.xml) goes along.',
              )}
      </Typography>
    </Stack>
  );
}

export type { Source };
