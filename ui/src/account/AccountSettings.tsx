import { Button, Switch } from '@mui/material';
import { useNavigate } from 'react-router';
import { Section, Setting } from '../common/settingsRows';
import { useT } from '../i18n/translate';
import { displayName, organizationName, useAmbrelStore } from '../common/cloudAccount/store';

/** The cloud account's section of the settings page: sign-in state, sign-out and the account's choices. */
export function AccountSettings() {
  const t = useT();
  const navigate = useNavigate();
  const { configured, status, claims, keepSignedIn, showAdvanced, setShowAdvanced, openSignIn, signOut } = useAmbrelStore();
  const admin = useAmbrelStore((s) => s.projects.some((p) => p.standing === 'admin'));
  if (!configured) return null;
  if (status !== 'signedIn')
    return (
      <Section title={t('Ambrel account')}>
        <Setting title={t('Not signed in')} text={t('Sign in to see the storage and files your organisation shared with you. Optional.')}>
          <Button variant="contained" onClick={openSignIn}>
            {t('Sign in')}
          </Button>
        </Setting>
      </Section>
    );
  const line = [claims?.email, organizationName(claims), admin ? t('Admin') : t('Member')].filter(Boolean).join(' · ');
  return (
    <Section title={t('Ambrel account')}>
      <Setting title={displayName(claims) || claims?.email || ''} text={line}>
        <Button
          onClick={() => {
            void signOut().then(() => navigate('/'));
          }}
        >
          {t('Sign out')}
        </Button>
      </Setting>
      <Setting
        title={t('Keep me signed in')}
        text={
          keepSignedIn
            ? t("On: the sign-in is kept in this computer's keychain. Sign out to remove it.")
            : t('Off: sign in again after the app quits. Tick it when you sign in to change this.')
        }
      />
      {!admin ? (
        <Setting
          title={t('Show advanced features')}
          text={t('S3 keys, backup plans, the transfer queue and technical settings, in the sidebar under S3 config.')}
        >
          <Switch checked={showAdvanced} onChange={(e) => setShowAdvanced(e.target.checked)} />
        </Setting>
      ) : null}
    </Section>
  );
}
