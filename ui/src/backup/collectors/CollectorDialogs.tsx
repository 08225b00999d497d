/** Pairing, configuring and using collector servers: the add dialog, the settings dialog and the image source form. */
import ContentCopyIcon from '@mui/icons-material/ContentCopy';
import {
  Alert,
  Box,
  Button,
  Checkbox,
  FormControlLabel,
  IconButton,
  MenuItem,
  Stack,
  Tab,
  Tabs,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useState } from 'react';
import { collectorApi } from '../../ipc/api';
import type { CollectorConfig, CollectorInfo, CollectorLink, CollectorPairing, Connection, ImageSource } from '../../ipc/backupRecords';
import { copyToClipboard } from '../../ipc/client';
import { errorText } from '../../ipc/host';
import { useT } from '../../i18n/translate';
import { useCollectorStore } from '../../common/backup/collectors';
import { BusyLine } from '../../common/BusyLine';
import { BaseDialog } from '../../common/dialogs';
import { MONO_FONT as FONT_MONO } from '../../common/theme';
import { toast } from '../../common/toasts';
import { useLatestRequest } from '../../common/useLatestRequest';
import { lines } from '../editor/editorRules';
import { codeReady, COLLECTOR_PORT, decimalSize, diskTicked, methodText, numberField, pairingCode, toggleDisk, validPort } from './collectorRules';

/** A command line with a copy button. */
export function CommandBox({ text, what }: { text: string; what: string }) {
  const t = useT();
  const copy = async () => {
    try {
      await copyToClipboard(text);
      toast.success(t('Command copied'));
    } catch (failure) {
      toast.error(t('Copy failed'), errorText(failure));
    }
  };
  return (
    <Stack direction="row" spacing={1} sx={{ alignItems: 'center', bgcolor: 'action.hover', borderRadius: 1, p: 1 }}>
      <Typography sx={{ fontFamily: FONT_MONO, fontSize: 13, flex: 1, wordBreak: 'break-all' }}>{text}</Typography>
      <IconButton size="small" aria-label={t('Copy {what}', { what })} onClick={() => void copy()}>
        <ContentCopyIcon fontSize="small" />
      </IconButton>
    </Stack>
  );
}

export function AddCollectorDialog(props: {
  open: boolean;
  connections: Connection[];
  onClose(): void;
  onAddConnection(select: (connection: Connection) => void): void;
  onUse(link: CollectorLink): void;
}) {
  const t = useT();
  const sftp = props.connections.filter((c) => c.kind.type === 'sftp');
  const [tab, setTab] = useState<'ssh' | 'code'>(sftp.length ? 'ssh' : 'code');
  const [connectionId, setConnectionId] = useState(sftp[0]?.id ?? '');
  const [port, setPort] = useState(String(COLLECTOR_PORT));
  const [sudo, setSudo] = useState(true);
  const [host, setHost] = useState('');
  const [code, setCode] = useState('');
  const [installers, setInstallers] = useState<{ linux: string; windows: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<CollectorPairing | null>(null);
  const { open } = props;

  useEffect(() => {
    if (!open) return;
    let live = true;
    collectorApi
      .installers()
      .then((answer) => {
        if (live) setInstallers(answer);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [open]);

  const portOk = validPort(port);
  const ready = tab === 'ssh' ? !!connectionId && portOk : !!host.trim() && portOk && codeReady(code);
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      const answer =
        tab === 'ssh'
          ? await collectorApi.install(connectionId, Number(port), sudo)
          : await collectorApi.pair(host.trim(), Number(port), pairingCode(code));
      await useCollectorStore.getState().load();
      setDone(answer);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const portField = (
    <TextField
      label={t('Collector port')}
      value={port}
      error={!portOk}
      onChange={(event) => setPort(event.target.value.replace(/\D/g, ''))}
      helperText={tab === 'ssh' ? t('Open this TCP port to this computer in the firewall or security group.') : undefined}
    />
  );

  let body;
  if (done) {
    const info = done.info;
    const facts = [info?.os_name, info?.arch, info ? t('{count} disk(s)', { count: info.disks }) : null, info ? `${t('port')} ${info.config.port}` : null]
      .filter(Boolean)
      .join(' · ');
    body = (
      <Stack spacing={1.5}>
        {done.warning ? (
          <Alert severity="warning">
            <Typography sx={{ fontWeight: 600 }}>{t('Installed on {host}, but Ambervault cannot reach it yet.', { host: done.link.host })}</Typography>
            {done.warning}
          </Alert>
        ) : (
          <Alert severity="success">{t('Paired with {name}', { name: done.link.name })}</Alert>
        )}
        {facts ? <Typography>{facts}</Typography> : null}
        {done.notes.map((note, index) => (
          <Typography key={index} variant="body2">
            {note}
          </Typography>
        ))}
        <Typography variant="body2" color="text.secondary">
          {t('Only this Ambervault can use the collector: it checks this computer’s certificate on every connection, and Ambervault checks the collector’s.')}
        </Typography>
      </Stack>
    );
  } else
    body = (
      <Stack spacing={2}>
        <Tabs
          value={tab}
          onChange={(_, value: 'ssh' | 'code') => {
            setTab(value);
            setError(null);
          }}
        >
          <Tab value="ssh" label={t('Install over SSH (Linux)')} />
          <Tab value="code" label={t('Pairing code')} />
        </Tabs>
        {tab === 'ssh' ? (
          <>
            <Typography variant="body2">
              {t('Ambervault downloads the collector from its release site, copies it to the server over SSH, installs it as a service and trusts it at once; no code to type.')}
            </Typography>
            <TextField
              select
              label={t('Linux server (SSH)')}
              value={connectionId}
              helperText={t('An SFTP connection whose account can use sudo, or root.')}
              onChange={(event) => {
                if (event.target.value === '__add') props.onAddConnection((connection) => setConnectionId(connection.id));
                else setConnectionId(event.target.value);
              }}
            >
              {sftp.map((c) => (
                <MenuItem key={c.id} value={c.id}>
                  {c.name}
                </MenuItem>
              ))}
              <MenuItem value="__add">{t('Add connection…')}</MenuItem>
            </TextField>
            {portField}
            <FormControlLabel control={<Checkbox checked={sudo} onChange={(event) => setSudo(event.target.checked)} />} label={t('Run the commands with sudo')} />
          </>
        ) : (
          <>
            <Typography variant="body2">
              {t('Install the collector on the server (as root or Administrator); it shows a pairing code, valid for 30 minutes. For a new code later: ambrel-data-collector pair.')}
            </Typography>
            {installers ? (
              <>
                <Typography variant="subtitle2">Linux</Typography>
                <CommandBox text={installers.linux} what="Linux" />
                <Typography variant="subtitle2">{t('Windows Server (PowerShell as Administrator)')}</Typography>
                <CommandBox text={installers.windows} what="Windows" />
              </>
            ) : (
              <Typography variant="body2">{t('Copy the ambrel-data-collector program to the server and run: sudo ./ambrel-data-collector install')}</Typography>
            )}
            <TextField label={t('Server address')} placeholder="10.0.0.12" value={host} onChange={(event) => setHost(event.target.value.trim())} />
            {portField}
            <TextField
              label={t('Pairing code')}
              placeholder="AB12-CD34-EF56-GH78"
              value={code}
              onChange={(event) => setCode(event.target.value.toUpperCase().slice(0, 24))}
              slotProps={{ htmlInput: { spellCheck: false, style: { fontFamily: FONT_MONO } } }}
            />
          </>
        )}
        {busy ? <BusyLine text={tab === 'ssh' ? t('Downloading and installing the collector…') : t('Pairing…')} /> : null}
        {error ? <Alert severity="error">{error}</Alert> : null}
      </Stack>
    );

  return (
    <BaseDialog
      open={open}
      onClose={props.onClose}
      closeDisabled={busy}
      title={t('Add a server with Ambervault Collector')}
      actions={
        done ? (
          <Button variant="contained" onClick={() => props.onUse(done.link)}>
            {t('Use this server')}
          </Button>
        ) : (
          <>
            <Button onClick={props.onClose} disabled={busy}>
              {t('Cancel')}
            </Button>
            <Button variant="contained" disabled={!ready || busy} onClick={() => void run()}>
              {tab === 'ssh' ? (busy ? t('Installing…') : t('Install and pair')) : busy ? t('Pairing…') : t('Pair')}
            </Button>
          </>
        )
      }
    >
      {body}
    </BaseDialog>
  );
}

export function CollectorSettingsDialog(props: { link: CollectorLink | null; onClose(): void }) {
  const t = useT();
  const { link } = props;
  const [info, setInfo] = useState<CollectorInfo | null>(null);
  const [config, setConfig] = useState<CollectorConfig | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!link) return;
    let live = true;
    setInfo(null);
    setConfig(null);
    setError(null);
    collectorApi
      .info(link.id)
      .then((answer) => {
        if (!live) return;
        setInfo(answer);
        setConfig(answer.config);
      })
      .catch((failure) => {
        if (live) setError(errorText(failure));
      });
    return () => {
      live = false;
    };
  }, [link]);

  if (!link) return null;
  const plans = link.plans ?? [];
  const act = async (work: () => Promise<unknown>, message: string) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      await useCollectorStore.getState().load();
      toast.success(message);
      props.onClose();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  const numberInput = (label: string, key: 'port' | 'cpu_percent' | 'memory_mb' | 'min_free_percent', hint?: string) =>
    config ? (
      <TextField
        label={label}
        helperText={hint}
        value={numberField.show(config[key])}
        onChange={(event) => setConfig({ ...config, [key]: numberField.read(event.target.value) })}
      />
    ) : null;
  return (
    <BaseDialog
      open
      onClose={props.onClose}
      closeDisabled={busy}
      title={t('Collector on {name}', { name: link.name })}
      actions={
        <>
          <Button color="error" disabled={busy || plans.length > 0} onClick={() => void act(() => collectorApi.forget(link.id), t('{name} is no longer paired', { name: link.name }))}>
            {t('Unpair')}
          </Button>
          <Button onClick={props.onClose} disabled={busy}>
            {t('Cancel')}
          </Button>
          <Button
            variant="contained"
            disabled={busy || !config}
            onClick={() => config && void act(() => collectorApi.configure(link.id, config), t('Collector settings saved'))}
          >
            {t('Save')}
          </Button>
        </>
      }
    >
      <Stack spacing={2}>
        <Typography>{[`${link.host}:${link.port}`, link.os_name, `Ambervault Collector ${link.version}`].filter(Boolean).join(' · ')}</Typography>
        {!info && !error ? <BusyLine text={t('Loading…')} /> : null}
        {config ? (
          <>
            {numberInput(t('Collector port'), 'port', t('The collector moves to the new port at once; open it in the firewall first.'))}
            <TextField
              label={t('Listen on')}
              value={config.listen}
              helperText={t('0.0.0.0 for every address, or one of the server’s addresses.')}
              onChange={(event) => setConfig({ ...config, listen: event.target.value.trim() })}
            />
            {numberInput(t('CPU (% of one core)'), 'cpu_percent')}
            {numberInput(t('Memory (MB)'), 'memory_mb')}
            {numberInput(t('Keep free on the work disk (%)'), 'min_free_percent')}
            <TextField
              label={t('Work folder on the server')}
              value={config.work_dir}
              onChange={(event) => setConfig({ ...config, work_dir: event.target.value })}
              helperText={t(
                '{free} free. File systems copied file by file are built here, one at a time; choose a disk with room for the largest.',
                { free: decimalSize(info?.work_free ?? 0) },
              )}
            />
            <Typography variant="body2" color="text.secondary">
              {t('The collector always runs at the lowest priority (idle CPU and disk), so the server’s own services come first.')}
            </Typography>
          </>
        ) : null}
        {plans.length ? <Alert severity="info">{t('Used by {plans}: change those plans before unpairing.', { plans: plans.join(', ') })}</Alert> : null}
        {error ? <Alert severity="error">{error}</Alert> : null}
      </Stack>
    </BaseDialog>
  );
}

/** The image source form for a server with the collector. */
export function CollectorSourceForm(props: {
  source: ImageSource;
  connections: Connection[];
  onChange(source: ImageSource): void;
  onAddConnection(select: (connection: Connection) => void): void;
}) {
  const t = useT();
  const { source, onChange } = props;
  const collectors = useCollectorStore((s) => s.collectors);
  const [adding, setAdding] = useState(false);
  const [settings, setSettings] = useState<CollectorLink | null>(null);
  const [info, setInfo] = useState<{ id: string; info: CollectorInfo | null; error: string | null } | null>(null);
  const [reading, setReading] = useState(0);
  const [check, setCheck] = useState<{ ok: boolean; text: string[] } | null>(null);
  const requests = useLatestRequest();

  useEffect(() => {
    void useCollectorStore.getState().load();
  }, []);

  const chosen = collectors.find((c) => c.id === source.collector_id) ?? null;
  useEffect(() => {
    if (!source.collector_id) return;
    const id = requests.next();
    const collectorId = source.collector_id;
    setInfo({ id: collectorId, info: null, error: null });
    collectorApi
      .info(collectorId)
      .then((answer) => {
        if (requests.isLatest(id)) setInfo({ id: collectorId, info: answer, error: null });
      })
      .catch((failure) => {
        if (requests.isLatest(id)) setInfo({ id: collectorId, info: null, error: errorText(failure) });
      });
    return requests.stale;
  }, [source.collector_id, reading, requests]);

  const change = (next: ImageSource) => {
    setCheck(null);
    onChange(next);
  };
  const disks = info?.id === source.collector_id ? (info.info?.disks ?? []) : [];
  const reasons = new Set(disks.map((disk) => disk.reason).filter(Boolean));
  const problems = (info?.info?.problems ?? []).filter((problem) => !reasons.has(problem));
  const snapshots = disks.some((disk) => disk.partitions.some((part) => part.method === 'snapshot'));

  const runCheck = async () => {
    try {
      const answer = await collectorApi.check(source);
      if (answer.ok)
        setCheck({
          ok: true,
          text: [answer.work_needed ? t('Ready: needs {size} of work space on the server', { size: decimalSize(answer.work_needed) }) : t('Ready')],
        });
      else setCheck({ ok: false, text: answer.problems });
    } catch (failure) {
      setCheck({ ok: false, text: [errorText(failure)] });
    }
  };

  return (
    <Stack spacing={2}>
      <TextField
        select
        label={t('Server (Ambervault Collector)')}
        value={chosen ? chosen.id : ''}
        helperText={
          chosen
            ? `${chosen.host}:${chosen.port}${chosen.os_name ? ` · ${chosen.os_name}` : ''}`
            : t('Pair a server first: install the collector over SSH, or enter the code it shows.')
        }
        onChange={(event) => {
          if (event.target.value === '__add') setAdding(true);
          else change({ ...source, collector_id: event.target.value, machines: [] });
        }}
      >
        {collectors.map((c) => (
          <MenuItem key={c.id} value={c.id}>
            {c.name}
          </MenuItem>
        ))}
        <MenuItem value="__add">{t('Add a server…')}</MenuItem>
      </TextField>
      {chosen ? (
        <Stack direction="row" spacing={1}>
          <Button onClick={() => setReading((n) => n + 1)}>{t('Read the disks again')}</Button>
          <Button onClick={() => setSettings(chosen)}>{t('Collector settings')}</Button>
        </Stack>
      ) : null}
      {chosen && info && !info.info && !info.error ? <BusyLine text={t('Reading the server’s disks…')} /> : null}
      {info?.error ? <Alert severity="error">{info.error}</Alert> : null}
      {info?.info ? (
        <Box>
          <Typography variant="subtitle2">{t('Disks to back up (each becomes one qcow2 image):')}</Typography>
          {disks.length === 0 ? <Typography color="text.secondary">{t('The collector found no disk.')}</Typography> : null}
          {disks.map((disk) => (
            <Box key={disk.id} sx={{ mb: 1 }}>
              <FormControlLabel
                control={
                  <Checkbox
                    checked={diskTicked(disk, source.machines)}
                    disabled={!disk.supported}
                    onChange={(event) => change({ ...source, machines: toggleDisk(disks, source.machines, disk.id, event.target.checked) })}
                  />
                }
                label={[disk.id, decimalSize(disk.size), disk.table !== 'none' ? disk.table.toUpperCase() : null, disk.model].filter(Boolean).join(' · ')}
              />
              {disk.partitions.map((part, index) => (
                <Typography key={index} variant="body2" sx={{ pl: 4 }}>
                  {[
                    part.number !== null ? `#${part.number}` : t('whole disk'),
                    part.fs || t('no file system'),
                    part.mount,
                    decimalSize(part.size),
                  ]
                    .filter(Boolean)
                    .join(' · ')}
                  {' · '}
                  <Box component="span" sx={{ color: part.method === 'none' ? 'error.main' : undefined }}>
                    {part.method === 'none' ? part.reason : methodText(part.method)}
                  </Box>
                  {part.method === 'clone' ? ` · ${t('{used} used', { used: decimalSize(part.used) })}` : ''}
                  {part.volumes.length ? ` · ${part.volumes.join(', ')}` : ''}
                </Typography>
              ))}
              {!disk.supported && disk.reason ? (
                <Typography variant="body2" color="error" sx={{ pl: 4 }}>
                  {disk.reason}
                </Typography>
              ) : null}
            </Box>
          ))}
          {problems.map((problem, index) => (
            <Alert key={index} severity="warning" sx={{ mb: 1 }}>
              {problem}
            </Alert>
          ))}
        </Box>
      ) : null}
      {snapshots ? (
        <TextField
          label={t('Snapshot space')}
          placeholder="10G"
          value={source.snapshot_size}
          helperText={t('Room in the volume group for changes while volumes are read.')}
          onChange={(event) => change({ ...source, snapshot_size: event.target.value.trim() })}
        />
      ) : null}
      <TextField
        multiline
        minRows={2}
        label={t('Folders to leave out (one per line)')}
        placeholder={'/tmp\n/var/cache'}
        defaultValue={source.exclude.join('\n')}
        helperText={t('Only for file systems copied file by file. They stay as empty folders in the image.')}
        onChange={(event) => change({ ...source, exclude: lines(event.target.value) })}
      />
      <Box>
        <Button variant="outlined" disabled={!chosen || !info?.info} onClick={() => void runCheck()}>
          {t('Check the server')}
        </Button>
        {check?.ok ? <Alert severity="success" sx={{ mt: 1 }}>{check.text[0]}</Alert> : null}
        {check && !check.ok
          ? check.text.map((text, index) => (
              <Alert key={index} severity="error" sx={{ mt: 1 }}>
                {text}
              </Alert>
            ))
          : null}
      </Box>
      <Typography variant="body2" color="text.secondary">
        {t(
          'Each run: the collector on the server takes LVM snapshots or copies mounted file systems file by file, at the lowest priority so the server keeps working, and streams each disk over its own encrypted connection. Ambervault packs it here as a compressed, bootable qcow2 image and copies it to the destinations. Databases: back them up with a database plan.',
        )}
      </Typography>
      <AddCollectorDialog
        open={adding}
        connections={props.connections}
        onClose={() => setAdding(false)}
        onAddConnection={props.onAddConnection}
        onUse={(link) => {
          setAdding(false);
          change({ ...source, collector_id: link.id, machines: [] });
        }}
      />
      <CollectorSettingsDialog
        link={settings}
        onClose={() => {
          setSettings(null);
          setReading((n) => n + 1);
        }}
      />
    </Stack>
  );
}
