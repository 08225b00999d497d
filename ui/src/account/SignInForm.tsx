import { Alert, Box, Button, Checkbox, FormControlLabel, IconButton, InputAdornment, Link, Stack, TextField, Typography } from '@mui/material';
import VisibilityIcon from '@mui/icons-material/Visibility';
import VisibilityOffIcon from '@mui/icons-material/VisibilityOff';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useT } from '../i18n/translate';
import { errorText } from '../ipc/host';
import { MONO_FONT } from '../common/theme';
import { accountApi, isSuccess, type SignInStep } from '../common/cloudAccount/accountApi';
import { errorOf, transportError, type AmbrelError } from '../common/cloudAccount/errors';
import { codeDigits, signInErrorText, stepProblem, type FormStep, type SignInFields } from './signInRules';
import { useAmbrelStore } from '../common/cloudAccount/store';

const emptyFields: SignInFields = { email: '', password: '', code: '', newPassword: '', newPasswordAgain: '', recoveryMode: false, savedCodes: false };

/** Every step of signing in to the cloud account in one form. */
export function SignInForm({ onSignedIn, autoFocus = true }: { onSignedIn(): void; autoFocus?: boolean }) {
  const t = useT();
  const store = useAmbrelStore();
  const [step, setStep] = useState<FormStep>(store.status === 'forbidden' ? 'forbidden' : 'password');
  const [fields, setFields] = useState<SignInFields>(emptyFields);
  const [methods, setMethods] = useState<string[]>(['totp']);
  const [secret, setSecret] = useState<string | null>(null);
  const [codes, setCodes] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [showPassword, setShowPassword] = useState(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const set = (next: Partial<SignInFields>) => setFields((f) => ({ ...f, ...next }));
  const restart = (nextNotice: string | null = null, nextError: string | null = null) => {
    setFields((f) => ({ ...emptyFields, email: f.email }));
    setStep('password');
    setNotice(nextNotice);
    setError(nextError);
  };
  const showError = (failure: AmbrelError, at: FormStep) => {
    const [key, values] = signInErrorText(failure, at);
    setError(t(key, values));
  };

  const handle = async (answer: SignInStep, at: FormStep): Promise<void> => {
    set({ code: '' });
    if (answer.signedIn) {
      set({ password: '' });
      await store.applyStep(answer);
      onSignedIn();
      return;
    }
    switch (answer.step) {
      case 'mfa':
        setMethods(answer.methods?.length ? answer.methods : ['totp']);
        set({ recoveryMode: false });
        setStep('mfa');
        return;
      case 'change':
        setStep('change');
        return;
      case 'enroll': {
        setStep('enroll');
        const started = await accountApi.enrollStart();
        if ('secret' in started) setSecret(started.secret);
        else await handle(started, 'enroll');
        return;
      }
      case 'recovery':
        setCodes(answer.recoveryCodes ?? []);
        setStep('recovery');
        return;
      case 'forbidden':
        await store.applyStep(answer);
        setStep('forbidden');
        return;
      case 'expired':
        restart(null, t('The sign-in took too long. Sign in again.'));
        return;
      case 'error':
        showError(answer.error, at);
    }
  };

  const signIn = async (): Promise<SignInStep> => {
    const email = fields.email.trim();
    const organization = store.rememberedOrganization(email) ?? null;
    const answer = await accountApi.login(email, fields.password, store.keepSignedIn, organization);
    if (organization && answer.step === 'error' && [400, 403, 404].includes(answer.error.status)) {
      store.forgetOrganization(email);
      return accountApi.login(email, fields.password, store.keepSignedIn, null);
    }
    return answer;
  };

  const plainCall = async (call: () => Promise<unknown>, onSuccess: () => void, at: FormStep) => {
    try {
      const answer = (await call()) as { status: number; body: string; requestId?: string | null };
      if (!live.current) return;
      if (isSuccess(answer.status)) onSuccess();
      else showError(errorOf(answer), at);
    } catch (failure) {
      if (live.current) showError(transportError(failure), at);
    }
  };

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (busy) return;
    const problem = stepProblem(step, fields);
    if (problem) {
      setError(t(problem));
      return;
    }
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      const email = fields.email.trim();
      switch (step) {
        case 'forbidden':
          restart();
          break;
        case 'forgot':
          await plainCall(() => accountApi.passwordForgot(email), () => {
            setStep('reset');
            setNotice(t('If this email has an account, a 6-digit code is on its way.'));
          }, step);
          break;
        case 'reset':
          await plainCall(
            () => accountApi.passwordReset(email, fields.code, fields.newPassword),
            () => restart(t('Password changed. Sign in with the new one.')),
            step,
          );
          break;
        default: {
          const answer =
            step === 'password'
              ? await signIn()
              : step === 'mfa'
                ? await accountApi.mfaVerify(fields.code.trim(), fields.recoveryMode)
                : step === 'change'
                  ? await accountApi.passwordChange(fields.newPassword)
                  : step === 'enroll'
                    ? await accountApi.enrollComplete(fields.code)
                    : await accountApi.recoveryAck();
          if (live.current) await handle(answer, step);
        }
      }
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const back = (cancel: boolean) => {
    if (cancel) accountApi.cancel().catch(() => undefined);
    restart();
  };

  const codeField = (label: string) => (
    <TextField
      label={label}
      value={fields.code}
      onChange={(e) => set({ code: fields.recoveryMode && step === 'mfa' ? e.target.value.slice(0, 40) : codeDigits(e.target.value) })}
      slotProps={{ htmlInput: { inputMode: fields.recoveryMode ? 'text' : 'numeric', style: { fontFamily: MONO_FONT, letterSpacing: fields.recoveryMode ? 0 : 6 } } }}
      size="small"
      autoFocus={autoFocus}
    />
  );
  const newPasswords = (
    <>
      <TextField label={t('New password')} type="password" value={fields.newPassword} onChange={(e) => set({ newPassword: e.target.value })} size="small" />
      <TextField label={t('New password again')} type="password" value={fields.newPasswordAgain} onChange={(e) => set({ newPasswordAgain: e.target.value })} size="small" />
    </>
  );
  const copy = (value: string) => void navigator.clipboard?.writeText(value).catch(() => undefined);

  let body;
  switch (step) {
    case 'password':
      body = (
        <>
          <TextField label={t('Email')} type="email" value={fields.email} onChange={(e) => set({ email: e.target.value })} size="small" autoFocus={autoFocus} />
          <TextField
            label={t('Password')}
            type={showPassword ? 'text' : 'password'}
            value={fields.password}
            onChange={(e) => set({ password: e.target.value })}
            size="small"
            slotProps={{
              input: {
                endAdornment: (
                  <InputAdornment position="end">
                    <IconButton size="small" aria-label={showPassword ? t('Hide the password') : t('Show the password')} onClick={() => setShowPassword((v) => !v)}>
                      {showPassword ? <VisibilityOffIcon fontSize="small" /> : <VisibilityIcon fontSize="small" />}
                    </IconButton>
                  </InputAdornment>
                ),
              },
            }}
          />
          <FormControlLabel
            control={<Checkbox checked={store.keepSignedIn} onChange={(e) => store.setKeepSignedIn(e.target.checked)} />}
            label={t('Keep me signed in on this computer')}
          />
          <Button type="submit" variant="contained" disabled={busy}>
            {busy ? t('Signing in…') : t('Sign in')}
          </Button>
          <Link component="button" type="button" onClick={() => { setStep('forgot'); setError(null); setNotice(null); }}>
            {t('Forgot password?')}
          </Link>
          <Typography variant="caption" color="text.secondary">
            {t('With two-step sign-in, a code is asked next')}
          </Typography>
        </>
      );
      break;
    case 'mfa':
      body = (
        <>
          <Typography>
            {fields.recoveryMode
              ? t('Enter one of the recovery codes you saved when you set up two-step sign-in.')
              : t('Enter the 6-digit code shown in your authenticator app.')}
          </Typography>
          {codeField(fields.recoveryMode ? t('Recovery code') : t('Code'))}
          <Button type="submit" variant="contained" disabled={busy}>
            {busy ? t('Checking…') : t('Continue')}
          </Button>
          <Button onClick={() => back(true)}>{t('Back')}</Button>
          {methods.includes('recovery_code') ? (
            <Link component="button" type="button" onClick={() => { set({ recoveryMode: !fields.recoveryMode, code: '' }); setError(null); }}>
              {fields.recoveryMode ? t('Use the authenticator app') : t('Use a recovery code')}
            </Link>
          ) : null}
        </>
      );
      break;
    case 'change':
      body = (
        <>
          <Typography>{t('This is a temporary password. Choose your own password to continue.')}</Typography>
          {newPasswords}
          <Button type="submit" variant="contained" disabled={busy}>{t('Change password')}</Button>
          <Button onClick={() => back(true)}>{t('Back')}</Button>
        </>
      );
      break;
    case 'enroll':
      body = (
        <>
          <Typography>
            {t('Your organisation requires two-step sign-in. Add this key to an authenticator app (Google Authenticator, Microsoft Authenticator…), then enter the code it shows.')}
          </Typography>
          <Box sx={{ fontFamily: MONO_FONT, wordBreak: 'break-all' }}>{secret ?? t('Loading…')}</Box>
          {secret ? <Button onClick={() => copy(secret)}>{t('Copy the key')}</Button> : null}
          {codeField(t('Code'))}
          <Button type="submit" variant="contained" disabled={busy || !secret}>{t('Continue')}</Button>
          <Button onClick={() => back(true)}>{t('Back')}</Button>
        </>
      );
      break;
    case 'recovery':
      body = (
        <>
          <Typography>
            {t('Save these recovery codes somewhere safe. Each one signs you in once if you lose the authenticator app. They are shown only now.')}
          </Typography>
          <Box sx={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gap: 0.5, fontFamily: MONO_FONT }}>
            {codes.map((code) => <span key={code}>{code}</span>)}
          </Box>
          <Button onClick={() => copy(codes.join('\n'))}>{t('Copy the codes')}</Button>
          <FormControlLabel control={<Checkbox checked={fields.savedCodes} onChange={(e) => set({ savedCodes: e.target.checked })} />} label={t('I saved the recovery codes')} />
          <Button type="submit" variant="contained" disabled={busy || !fields.savedCodes}>{t('Finish signing in')}</Button>
        </>
      );
      break;
    case 'forgot':
      body = (
        <>
          <Typography>{t('Enter the email of your Ambrel account. A 6-digit code to set a new password is sent to it.')}</Typography>
          <TextField label={t('Email')} type="email" value={fields.email} onChange={(e) => set({ email: e.target.value })} size="small" />
          <Button type="submit" variant="contained" disabled={busy}>{t('Send the code')}</Button>
          <Button onClick={() => back(false)}>{t('Back')}</Button>
        </>
      );
      break;
    case 'reset':
      body = (
        <>
          {codeField(t('Code from the email'))}
          {newPasswords}
          <Button type="submit" variant="contained" disabled={busy}>{t('Set the new password')}</Button>
          <Button onClick={() => back(false)}>{t('Back')}</Button>
        </>
      );
      break;
    case 'forbidden':
      body = (
        <>
          <Alert severity="warning">{t('This account may not use Ambervault. Contact your organisation admin.')}</Alert>
          <Button type="submit" variant="contained">{t('Sign in with another account')}</Button>
        </>
      );
  }

  return (
    <Stack component="form" spacing={1.5} onSubmit={(e) => void submit(e)} noValidate>
      {notice ? <Alert severity="success">{notice}</Alert> : null}
      {error ? <Alert severity="error" sx={{ wordBreak: 'break-word' }}>{error}</Alert> : null}
      {body}
    </Stack>
  );
}
