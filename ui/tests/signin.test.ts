import { describe, expect, it } from 'vitest';
import { stepOf } from '../src/common/cloudAccount/accountApi';
import { AmbrelError, errorOf, transportError } from '../src/common/cloudAccount/errors';
import { codeDigits, signInErrorText, stepProblem, type SignInFields } from '../src/account/signInRules';

const fields = (f: Partial<SignInFields> = {}): SignInFields => ({
  email: 'a@b.example',
  password: 'pw',
  code: '',
  newPassword: '',
  newPasswordAgain: '',
  recoveryMode: false,
  savedCodes: false,
  ...f,
});

describe('sign-in form rules', () => {
  it('keeps only six digits in a code field', () => {
    expect(codeDigits('12a 34-56')).toBe('123456');
    expect(codeDigits('1234567')).toBe('123456');
  });

  it('checks each step before calling', () => {
    expect(stepProblem('password', fields({ email: ' ' }))).toBe('Enter your email and password.');
    expect(stepProblem('mfa', fields({ recoveryMode: true, code: ' abc ' }))).toBe('Enter a recovery code.');
    expect(stepProblem('mfa', fields({ code: '12345' }))).toBe('Enter the 6-digit code from the authenticator app.');
    expect(stepProblem('change', fields({ newPassword: 'short' }))).toBe('Use at least 8 characters.');
    expect(stepProblem('change', fields({ newPassword: 'long enough', newPasswordAgain: 'other one' }))).toBe(
      'The two passwords are not the same.',
    );
    expect(stepProblem('reset', fields({ code: '123456', newPassword: 'long enough', newPasswordAgain: 'long enough' }))).toBeNull();
    expect(stepProblem('recovery', fields())).toBe('Save the recovery codes first.');
  });

  it('maps cloud failures to texts by step', () => {
    const status = (s: number, requestId?: string) => new AmbrelError('', { status: s, code: `HTTP_${s}`, ...(requestId ? { requestId } : {}) });
    expect(signInErrorText(status(400), 'change')).toEqual(['This password cannot be used. Choose another one.']);
    expect(signInErrorText(status(400, 'req-7'), 'recovery')).toEqual(['Could not sign in. Reference: {id}', { id: 'req-7' }]);
    expect(signInErrorText(status(400), 'recovery')).toEqual(['Could not sign in. Try again later.']);
    expect(signInErrorText(transportError('network: refused'), 'password')).toEqual([
      'Could not reach the Ambrel servers. Check the connection and try again.',
    ]);
    expect(signInErrorText(status(429), 'mfa')).toEqual(['Too many tries. Wait a few minutes and try again.']);
  });

  it('reads the cloud answers', () => {
    expect(stepOf({ status: 200, body: '{"signedIn":true,"claims":{"email":"a@b"}}' })).toMatchObject({ signedIn: true });
    expect(stepOf({ status: 200, body: 'not json' })).toEqual({ signedIn: false, step: 'expired' });
    const failed = stepOf({ status: 404, body: '{"error":{"code":"NOT_FOUND","message":"gone","request_id":"r1"}}' });
    expect(failed).toMatchObject({ step: 'error', error: { status: 404, code: 'NOT_FOUND', requestId: 'r1' } });
    expect(errorOf({ status: 500, body: '' }).code).toBe('HTTP_500');
    expect(transportError('no session')).toMatchObject({ status: 401, code: 'NO_SESSION' });
  });
});
