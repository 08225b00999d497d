/** Which endpoints and credential kinds the build allows, asked once per page life. */
import { useEffect, useState } from 'react';
import { profileApi } from '../ipc/api';
import type { EndpointPolicy } from '../ipc/records';
import { AMBREL_S3_ENDPOINT } from '../common/constants';

const FALLBACK_POLICY: EndpointPolicy = {
  ambrel_endpoints: [AMBREL_S3_ENDPOINT],
  default_endpoint: AMBREL_S3_ENDPOINT,
  custom_endpoints: true,
  aws_profiles: false,
};
let knownPolicy: EndpointPolicy | null = null;

export function useEndpointPolicy(): EndpointPolicy {
  const [policy, setPolicy] = useState<EndpointPolicy>(knownPolicy ?? FALLBACK_POLICY);
  useEffect(() => {
    if (knownPolicy) return;
    profileApi.getEndpointPolicy().then(
      (answer) => {
        knownPolicy = answer;
        setPolicy(answer);
      },
      () => undefined,
    );
  }, []);
  return policy;
}
