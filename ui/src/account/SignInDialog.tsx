import { Typography } from '@mui/material';
import { useNavigate } from 'react-router';
import { useT } from '../i18n/translate';
import { BaseDialog } from '../common/dialogs';
import { SignInForm } from './SignInForm';
import { currentProject, useAmbrelStore } from '../common/cloudAccount/store';

/** The account home: storage for an admin, else what is shared with the user. */
export function accountHome(): string {
  return currentProject(useAmbrelStore.getState())?.standing === 'admin' ? '/storage' : '/shared';
}

export function SignInDialog() {
  const t = useT();
  const navigate = useNavigate();
  const open = useAmbrelStore((s) => s.signInOpen);
  const close = useAmbrelStore((s) => s.closeSignIn);
  if (!open) return null;
  return (
    <BaseDialog open onClose={close} title={t('Sign in to your Ambrel account')} maxWidth="xs">
      <Typography color="text.secondary" sx={{ mb: 2 }}>
        {t('See and open the storage and files your organisation shared with you.')}
      </Typography>
      <SignInForm onSignedIn={() => void navigate(accountHome())} />
    </BaseDialog>
  );
}
