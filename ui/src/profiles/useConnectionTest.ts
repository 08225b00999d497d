/** The profile form's "Test connection": the newest test's answer counts, and its explanation comes into view. */
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { t } from '../i18n/translate';
import { profileApi } from '../ipc/api';
import type { ProfileInput } from '../ipc/commands';
import { errorText } from '../ipc/host';
import type { ConnectionResult } from '../ipc/records';
import { useLatestRequest } from '../common/useLatestRequest';

export interface ConnectionTest {
  testing: boolean;
  result: ConnectionResult | null;
  /** The explanation under the chip; it sits below the fold of a long form. */
  resultRef: RefObject<HTMLDivElement | null>;
  run(input: ProfileInput): Promise<void>;
  /** Forgets the result and makes a running test stale: the form it tested has changed. */
  clear(): void;
}

export function useConnectionTest(): ConnectionTest {
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<ConnectionResult | null>(null);
  const resultRef = useRef<HTMLDivElement>(null);
  const tests = useLatestRequest();

  useEffect(() => {
    if (result) resultRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, [result]);

  // Closing makes a running test stale.
  useEffect(() => () => tests.stale(), [tests]);

  const clear = useCallback(() => {
    tests.stale();
    setResult(null);
    setTesting(false);
  }, [tests]);

  const run = async (input: ProfileInput) => {
    const n = tests.next();
    setTesting(true);
    setResult(null);
    try {
      const answer = await profileApi.testConnection(input);
      if (tests.isLatest(n)) setResult(answer);
    } catch (failure) {
      if (tests.isLatest(n)) setResult({ success: false, message: errorText(failure) || t('Connection test failed'), region: null, bucket_count: null });
    } finally {
      if (tests.isLatest(n)) setTesting(false);
    }
  };

  return { testing, result, resultRef, run, clear };
}
