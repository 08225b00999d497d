import { errorText } from '../../ipc/host';
import type { CloudAnswer } from '../../ipc/records';

/** A failure of the cloud account: its HTTP status (0 without one), code and request id. */
export class AmbrelError extends Error {
  readonly status: number;
  readonly code: string;
  readonly retryable: boolean;
  readonly details: Record<string, unknown>;
  readonly requestId: string | undefined;

  constructor(
    message: string,
    init: { status: number; code: string; retryable?: boolean; details?: Record<string, unknown>; requestId?: string },
  ) {
    super(message);
    this.name = 'AmbrelError';
    this.status = init.status;
    this.code = init.code;
    this.retryable = init.retryable ?? false;
    this.details = init.details ?? {};
    this.requestId = init.requestId;
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** The error of a cloud answer that is not 2xx. */
export function errorOf(answer: CloudAnswer): AmbrelError {
  let body: unknown;
  try {
    body = JSON.parse(answer.body);
  } catch {
    body = {};
  }
  const bodyObject = isObject(body) ? body : {};
  const error = isObject(bodyObject.error) ? bodyObject.error : bodyObject;
  const code = typeof error.code === 'string' && error.code !== '' ? error.code : `HTTP_${answer.status}`;
  let details: Record<string, unknown> = {};
  if (Array.isArray(error.details)) details = Object.assign({}, ...error.details.filter(isObject));
  else if (isObject(error.details)) details = error.details;
  const requestId = typeof error.request_id === 'string' ? error.request_id : (answer.requestId ?? undefined);
  return new AmbrelError(typeof error.message === 'string' ? error.message : '', {
    status: answer.status,
    code,
    retryable: Boolean(error.retryable),
    details,
    ...(requestId ? { requestId } : {}),
  });
}

/** The error of a command that failed before the cloud answered. */
export function transportError(failure: unknown): AmbrelError {
  const text = errorText(failure);
  if (text === 'no session') return new AmbrelError(text, { status: 401, code: 'NO_SESSION' });
  if (text.startsWith('network')) return new AmbrelError(text, { status: 0, code: 'NETWORK', retryable: true });
  if (text === 'session refresh unavailable')
    return new AmbrelError(text, { status: 503, code: 'REFRESH_UNAVAILABLE', retryable: true });
  return new AmbrelError(text, { status: 0, code: 'CLIENT' });
}
