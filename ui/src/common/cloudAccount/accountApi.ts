/** The sign-in steps of the cloud account; called on the host directly, without the profile guard. */
import type { ArgsOf, CommandName, ResultOf } from '../../ipc/commands';
import { DESKTOP_ONLY_MESSAGE, invoke, isDesktopApp } from '../../ipc/host';
import type { CloudAnswer } from '../../ipc/records';
import { AmbrelError, errorOf, transportError } from './errors';

export interface Claims {
  sub?: string;
  email?: string;
  name?: string;
  given_name?: string;
  family_name?: string;
  preferred_username?: string;
  org_id?: string;
  organization?: string;
  org_name?: string;
}

export type SignInStep =
  | { signedIn: true; claims: Claims; step?: undefined }
  | { signedIn: false; step: 'mfa'; methods?: string[] }
  | { signedIn: false; step: 'change' | 'enroll' | 'forbidden' | 'expired' }
  | { signedIn: false; step: 'recovery'; recoveryCodes?: string[] }
  | { signedIn: false; step: 'error'; error: AmbrelError };

/** A command of the cloud account; outside the desktop app it fails at once. */
export async function call<K extends CommandName>(cmd: K, args: ArgsOf<K>): Promise<ResultOf<K>> {
  if (!isDesktopApp()) throw new Error(DESKTOP_ONLY_MESSAGE);
  return invoke<ResultOf<K>>(cmd, args as Record<string, unknown>);
}

function isSuccess(status: number): boolean {
  return status >= 200 && status <= 299;
}

/** A command's answer as a sign-in step. */
export function stepOf(answer: CloudAnswer): SignInStep {
  let body: unknown;
  try {
    body = JSON.parse(answer.body);
  } catch {
    body = null;
  }
  if (body && typeof body === 'object') {
    const record = body as Record<string, unknown>;
    if (record.signedIn === true || typeof record.step === 'string') return record as unknown as SignInStep;
  }
  if (!isSuccess(answer.status)) return { signedIn: false, step: 'error', error: errorOf(answer) };
  return { signedIn: false, step: 'expired' };
}

async function stepCall<K extends CommandName>(cmd: K, args: ArgsOf<K>): Promise<SignInStep> {
  try {
    return stepOf((await call(cmd, args)) as CloudAnswer);
  } catch (failure) {
    return { signedIn: false, step: 'error', error: transportError(failure) };
  }
}

export const accountApi = {
  info: () => call('ambrel_account_info', {}),
  restore: async (): Promise<SignInStep | null> => {
    const answer = await call('ambrel_restore', {});
    return answer ? stepOf(answer) : null;
  },
  login: (email: string, password: string, remember: boolean, organizationId: string | null) =>
    stepCall('ambrel_login', { email, password, remember, organizationId }),
  switchOrganization: (organizationId: string) => stepCall('ambrel_switch_organization', { organizationId }),
  mfaVerify: (code: string, recovery = false) => stepCall('ambrel_mfa_verify', { code, recovery }),
  passwordChange: (newPassword: string) => stepCall('ambrel_password_change', { newPassword }),
  enrollStart: async (): Promise<{ secret: string; otpauthUrl: string } | SignInStep> => {
    try {
      const answer = await call('ambrel_mfa_enroll_start', {});
      try {
        const body = JSON.parse(answer.body) as Record<string, unknown>;
        if (typeof body.secret === 'string')
          return { secret: body.secret, otpauthUrl: typeof body.otpauthUrl === 'string' ? body.otpauthUrl : '' };
      } catch {
        // Not a key: read as a step below.
      }
      return stepOf(answer);
    } catch (failure) {
      return { signedIn: false, step: 'error', error: transportError(failure) };
    }
  },
  enrollComplete: (code: string) => stepCall('ambrel_mfa_enroll_complete', { code }),
  recoveryAck: () => stepCall('ambrel_recovery_ack', {}),
  cancel: () => call('ambrel_login_cancel', {}),
  passwordForgot: (email: string) => call('ambrel_password_forgot', { email }),
  passwordReset: (email: string, code: string, newPassword: string) =>
    call('ambrel_password_reset', { email, code, newPassword }),
  logout: () => call('ambrel_logout', {}),
};

export { isSuccess };
