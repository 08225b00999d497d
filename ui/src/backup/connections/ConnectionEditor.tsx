/** Adds or edits a saved connection: a server, a share, a WebDAV folder or a cloud drive. */
import {
  Alert,
  Box,
  Button,
  FormControlLabel,
  MenuItem,
  Radio,
  RadioGroup,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useRef, useState } from 'react';
import { syncJobsApi } from '../../ipc/api';
import type { Connection, ConnectionType, SignInResult } from '../../ipc/backupRecords';
import { errorText, hostFunctions } from '../../ipc/host';
import { useT } from '../../i18n/translate';
import { BaseDialog, useDiscardQuestion } from '../../common/dialogs';
import {
  CONNECTION_TYPES,
  connectionInput,
  connectionRequirement,
  defaultPort,
  driveValue,
  formOf,
  isCloudType,
  testedText,
  TYPE_TEXTS,
  VENDORS,
  type ConnectionForm,
} from './connectionRules';

export interface ConnectionEditorProps {
  open: boolean;
  connection: Connection | null;
  initialType?: ConnectionType;
  allowedTypes?: ConnectionType[];
  onClose(): void;
  onSaved(connection: Connection): void;
}

type Busy = null | 'test' | 'save' | 'sign-in';

export function ConnectionEditor(props: ConnectionEditorProps) {
  const { open, connection } = props;
  const t = useT();
  const types = props.allowedTypes ?? CONNECTION_TYPES;
  const firstType = connection?.kind.type ?? props.initialType ?? types[0] ?? 'sftp';
  const [form, setForm] = useState<ConnectionForm>(() => formOf(connection, firstType));
  const [startForm, setStartForm] = useState<ConnectionForm>(form);
  const [signIn, setSignIn] = useState<SignInResult | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  const [tested, setTested] = useState<string | null>(null);
  const signingIn = useRef(false);

  useEffect(() => {
    if (!open) return;
    const start = formOf(connection, firstType);
    setForm(start);
    setStartForm(start);
    setSignIn(null);
    setBusy(null);
    setError(null);
    setTested(null);
  }, [open, connection, firstType]);

  const edit = (change: Partial<ConnectionForm>) => {
    setForm((old) => ({ ...old, ...change }));
    setTested(null);
    setError(null);
  };

  const changeType = (type: ConnectionType) => {
    const port = isCloudType(type) || type === 'webdav' ? form.port : defaultPort(type, type === 'ftps' && form.implicitTls);
    edit({ type, port });
    setSignIn(null);
  };

  const requirement = connectionRequirement(form, connection, signIn);
  const input = requirement ? null : connectionInput(form, connection, signIn);

  const cancelSignIn = async () => {
    if (!signingIn.current) return;
    signingIn.current = false;
    try {
      await syncJobsApi.cancelSignIn();
    } catch {
      // The sign-in ends either way once the dialog is gone.
    }
  };

  // What was typed or signed into since the editor opened is asked about before it is thrown away.
  const changed = signIn !== null || JSON.stringify(form) !== JSON.stringify(startForm);
  const discard = useDiscardQuestion(changed);
  const close = () => {
    if (busy === 'save') return;
    discard.leave(() => {
      void cancelSignIn();
      props.onClose();
    });
  };

  const signInNow = async () => {
    const provider = form.type === 'onedrive' ? 'onedrive' : 'google_drive';
    setBusy('sign-in');
    setError(null);
    signingIn.current = true;
    try {
      const result = await syncJobsApi.signIn(provider, form.readOnly);
      if (!signingIn.current) return;
      setSignIn(result);
      setForm((old) => ({
        ...old,
        drive: result.drives[0] ? driveValue(result.drives[0].id) : '',
        name: old.name || `${provider === 'onedrive' ? 'OneDrive' : 'Google Drive'} — ${result.account}`,
      }));
    } catch (failure) {
      if (signingIn.current) setError(errorText(failure));
    } finally {
      signingIn.current = false;
      setBusy(null);
    }
  };

  const test = async () => {
    if (!input) return;
    setBusy('test');
    setError(null);
    setTested(null);
    try {
      setTested(testedText(await syncJobsApi.testConnection(input)));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(null);
    }
  };

  const save = async () => {
    if (!input) return;
    setBusy('save');
    setError(null);
    try {
      const saved = await syncJobsApi.saveConnection(input);
      setBusy(null);
      props.onSaved(saved);
    } catch (failure) {
      setError(errorText(failure));
      setBusy(null);
    }
  };

  const chooseKey = async () => {
    try {
      const chosen = await hostFunctions()?.open?.({ title: t('Choose the private key file'), multiple: false });
      if (typeof chosen === 'string') edit({ keyFile: chosen });
    } catch {
      // A cancelled or failed dialog changes nothing.
    }
  };

  const cloud = isCloudType(form.type);
  const service = form.type === 'onedrive' ? 'OneDrive' : 'Google Drive';
  const provider = form.type === 'onedrive' ? 'Microsoft' : 'Google';
  const editingCloud = connection && (connection.kind.type === 'onedrive' || connection.kind.type === 'google_drive') ? connection.kind : null;

  return (
    <>
      <BaseDialog
        open={open}
        onClose={close}
        closeDisabled={busy === 'save'}
        title={connection ? t('Edit {name}', { name: connection.name }) : t('Add a connection')}
        actions={
          <>
            <Button onClick={close} disabled={busy === 'save'}>
              {t('Cancel')}
            </Button>
            <Button onClick={() => void test()} disabled={!input || busy !== null}>
              {busy === 'test' ? t('Testing…') : t('Test')}
            </Button>
            <Button variant="contained" onClick={() => void save()} disabled={!input || busy !== null}>
              {busy === 'save' ? t('Saving…') : t('Save')}
            </Button>
          </>
        }
      >
        <Stack spacing={2}>
          <TextField
            select
            label={t('Type')}
            value={form.type}
            disabled={!!connection}
            onChange={(event) => changeType(event.target.value as ConnectionType)}
            helperText={t(TYPE_TEXTS[form.type].hint)}
          >
            {types.map((type) => (
              <MenuItem key={type} value={type}>
                {t(TYPE_TEXTS[type].label)}
              </MenuItem>
            ))}
          </TextField>
          <TextField
            label={t('Name')}
            placeholder={t('e.g. Office NAS')}
            value={form.name}
            onChange={(event) => edit({ name: event.target.value.slice(0, 120) })}
          />
          {form.type === 'sftp' || form.type === 'smb' || form.type === 'ftps' ? (
            <Stack direction="row" spacing={1.5}>
              <TextField label={t('Server address')} value={form.host} onChange={(event) => edit({ host: event.target.value })} sx={{ flex: 1 }} />
              <TextField
                label={t('Port')}
                value={form.port}
                onChange={(event) => edit({ port: event.target.value.replace(/\D/g, '') })}
                sx={{ width: 110 }}
              />
            </Stack>
          ) : null}
          {form.type === 'webdav' ? (
            <>
              <TextField label={t('Address')} value={form.url} onChange={(event) => edit({ url: event.target.value })} />
              <TextField select label={t('Server')} value={form.vendor} onChange={(event) => edit({ vendor: event.target.value as ConnectionForm['vendor'] })}>
                {VENDORS.map((vendor) => (
                  <MenuItem key={vendor.value} value={vendor.value}>
                    {t(vendor.label)}
                  </MenuItem>
                ))}
              </TextField>
            </>
          ) : null}
          {!cloud ? (
            <TextField
              label={t('User name')}
              value={form.user}
              onChange={(event) => edit({ user: event.target.value })}
              helperText={
                form.type === 'sftp' || form.type === 'smb'
                  ? t('Use an account made for backups, with access only to the folders it needs.')
                  : undefined
              }
            />
          ) : null}
          {form.type === 'smb' ? <TextField label={t('Domain')} value={form.domain} onChange={(event) => edit({ domain: event.target.value })} /> : null}
          {form.type === 'sftp' ? (
            <Box>
              <RadioGroup row value={form.keySignIn ? 'key' : 'password'} onChange={(event) => edit({ keySignIn: event.target.value === 'key' })}>
                <FormControlLabel value="password" control={<Radio />} label={t('Password')} />
                <FormControlLabel value="key" control={<Radio />} label={t('Private key')} />
              </RadioGroup>
              {form.keySignIn ? (
                <Stack direction="row" spacing={1.5} sx={{ alignItems: 'center' }}>
                  <Button variant="outlined" onClick={() => void chooseKey()}>
                    {t('Choose key file')}
                  </Button>
                  <Typography sx={{ wordBreak: 'break-all' }}>{form.keyFile ?? t('No key file chosen')}</Typography>
                </Stack>
              ) : null}
            </Box>
          ) : null}
          {form.type === 'ftps' ? (
            <RadioGroup
              row
              value={form.implicitTls ? 'implicit' : 'explicit'}
              onChange={(event) => {
                const implicitTls = event.target.value === 'implicit';
                edit({ implicitTls, port: implicitTls ? '990' : '21' });
              }}
            >
              <FormControlLabel value="explicit" control={<Radio />} label={t('Explicit TLS (port 21)')} />
              <FormControlLabel value="implicit" control={<Radio />} label={t('Implicit TLS (port 990)')} />
            </RadioGroup>
          ) : null}
          {!cloud ? (
            <TextField
              type="password"
              label={form.type === 'sftp' && form.keySignIn ? t('Key passphrase (if any)') : t('Password')}
              value={form.password}
              autoComplete="new-password"
              onChange={(event) => edit({ password: event.target.value })}
              helperText={
                connection ? t('Leave empty to keep the saved one. Kept in the system keychain.') : t('Kept in the system keychain, never in a file.')
              }
            />
          ) : null}
          {form.type === 'sftp' ? (
            <Typography variant="body2" color="text.secondary">
              {t("The server's identity (host key) is recorded the first time and checked on every run, so a different server cannot pose as this one.")}
            </Typography>
          ) : null}
          {cloud ? (
            <Box>
              <Typography variant="subtitle2">{t('Access')}</Typography>
              <RadioGroup
                value={form.readOnly ? 'read' : 'write'}
                onChange={(event) => {
                  edit({ readOnly: event.target.value === 'read' });
                  setSignIn(null);
                }}
              >
                <FormControlLabel value="read" control={<Radio />} label={t('Read only — back up {service} to object storage (safest)', { service })} />
                <FormControlLabel
                  value="write"
                  control={<Radio />}
                  label={t('Read and write — also copy or restore from object storage into it', { service })}
                />
              </RadioGroup>
              <Stack direction="row" spacing={1.5} sx={{ alignItems: 'center', my: 1 }}>
                <Button variant="outlined" disabled={busy !== null} onClick={() => void signInNow()}>
                  {busy === 'sign-in' ? t('Waiting for the browser…') : t('Sign in with {provider}', { provider })}
                </Button>
                {busy === 'sign-in' ? <Button onClick={() => void cancelSignIn()}>{t('Cancel sign-in')}</Button> : null}
              </Stack>
              {busy === 'sign-in' ? (
                <Typography variant="body2" color="text.secondary">
                  {t('Finish signing in in your browser, then come back here.')}
                </Typography>
              ) : null}
              {signIn ? (
                <Stack spacing={1.5}>
                  <Typography>
                    {signIn.read_only
                      ? t('Signed in as {account} (read only).', { account: signIn.account })
                      : t('Signed in as {account} (read and write).', { account: signIn.account })}
                  </Typography>
                  <TextField
                    select
                    label={form.type === 'onedrive' ? t('OneDrive or SharePoint library') : t('Drive')}
                    value={form.drive}
                    onChange={(event) => edit({ drive: event.target.value })}
                  >
                    {signIn.drives.map((drive) => (
                      <MenuItem key={driveValue(drive.id)} value={driveValue(drive.id)}>
                        {drive.drive_type === 'my_drive' ? t('My Drive') : drive.name}
                      </MenuItem>
                    ))}
                  </TextField>
                  {form.type === 'google_drive' ? (
                    <Typography variant="body2" color="text.secondary">
                      {t('Google Docs, Sheets and Slides are saved as .docx, .xlsx and .pptx files.')}
                    </Typography>
                  ) : null}
                </Stack>
              ) : editingCloud && editingCloud.type === form.type ? (
                <Typography>{t('Signed in as {account}. Sign in again to change the account, access or drive.', { account: editingCloud.account })}</Typography>
              ) : null}
            </Box>
          ) : null}
          {error ? <Alert severity="error">{error}</Alert> : null}
          {!error && requirement ? (
            <Typography variant="body2" color="text.secondary">
              {requirement}
            </Typography>
          ) : null}
          {tested ? <Alert severity="success">{tested}</Alert> : null}
        </Stack>
      </BaseDialog>
      {discard.question}
    </>
  );
}
