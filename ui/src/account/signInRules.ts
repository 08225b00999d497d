/** Field checks and error texts of the sign-in form. */
import { msg } from '../i18n/translate';
import type { AmbrelError } from '../common/cloudAccount/errors';

export type FormStep = 'password' | 'mfa' | 'change' | 'enroll' | 'recovery' | 'forgot' | 'reset' | 'forbidden';

/** Keeps digits only, at most six. */
export function codeDigits(text: string): string {
  return text.replace(/\D/g, '').slice(0, 6);
}

const SIX_DIGITS = /^\d{6}$/;

export interface SignInFields {
  email: string;
  password: string;
  code: string;
  newPassword: string;
  newPasswordAgain: string;
  recoveryMode: boolean;
  savedCodes: boolean;
}

function passwordProblem(f: SignInFields): string | null {
  if (f.newPassword.length < 8) return msg('Use at least 8 characters.');
  if (f.newPassword !== f.newPasswordAgain) return msg('The two passwords are not the same.');
  return null;
}

/** The first failed check of a step's fields, as an English text, or null. */
export function stepProblem(step: FormStep, f: SignInFields): string | null {
  switch (step) {
    case 'password':
      return f.email.trim() && f.password ? null : msg('Enter your email and password.');
    case 'mfa':
      if (f.recoveryMode) return f.code.trim().length >= 4 ? null : msg('Enter a recovery code.');
      return SIX_DIGITS.test(f.code) ? null : msg('Enter the 6-digit code from the authenticator app.');
    case 'change':
      return passwordProblem(f);
    case 'enroll':
      return SIX_DIGITS.test(f.code) ? null : msg('Enter the 6-digit code from the authenticator app.');
    case 'recovery':
      return f.savedCodes ? null : msg('Save the recovery codes first.');
    case 'forgot':
      return f.email.trim() ? null : msg('Enter your email.');
    case 'reset':
      return SIX_DIGITS.test(f.code) ? passwordProblem(f) : msg('Enter the 6-digit code from the email.');
    default:
      return null;
  }
}

/** The text shown for a failed step: an English text, with the request id when it has values. */
export function signInErrorText(error: AmbrelError, step: FormStep): [string, Record<string, string>?] {
  if (error.code === 'NETWORK') return [msg('Could not reach the Ambrel servers. Check the connection and try again.')];
  if (error.code === 'CLIENT' && /code/i.test(error.message)) return [msg('Enter the 6-digit code from the authenticator app.')];
  if (error.status === 429) return [msg('Too many tries. Wait a few minutes and try again.')];
  if (error.status === 401 || error.status === 400) {
    if (step === 'password') return [msg('The email or the password is not right.')];
    if (step === 'mfa' || step === 'enroll') return [msg('The code is not right. Try the newest code.')];
    if (step === 'reset') return [msg('The code is not right or has expired.')];
    if (step === 'change') return [msg('This password cannot be used. Choose another one.')];
  }
  if (error.status === 403 || error.status === 423) return [msg('This account is locked or disabled. Contact your organisation admin.')];
  if (error.requestId) return [msg('Could not sign in. Reference: {id}'), { id: error.requestId }];
  return [msg('Could not sign in. Try again later.')];
}
