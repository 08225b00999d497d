import CheckIcon from '@mui/icons-material/Check';
import { Box, Button, Paper, Stack, Typography } from '@mui/material';
import { useNavigate } from 'react-router';
import { useT } from '../i18n/translate';
import { BrandMark, LanguageToggle, ThemeButton } from '../common/BrandControls';
import { useProfileDialogStore } from '../common/profileDialog';
import { accountHome } from './SignInDialog';
import { SignInForm } from './SignInForm';
import { useAmbrelStore } from '../common/cloudAccount/store';

function Choice(props: { label: string; title: string; text: string; points: string[]; button: string; onClick(): void }) {
  return (
    <Paper variant="outlined" sx={{ p: 3, display: 'flex', flexDirection: 'column', gap: 1.5 }}>
      <Typography variant="overline" color="primary">
        {props.label}
      </Typography>
      <Typography variant="h6">{props.title}</Typography>
      <Typography color="text.secondary">{props.text}</Typography>
      <Stack spacing={0.75} sx={{ flex: 1 }}>
        {props.points.map((point) => (
          <Box key={point} sx={{ display: 'flex', gap: 1, alignItems: 'flex-start' }}>
            <CheckIcon fontSize="small" color="success" />
            <Typography variant="body2">{point}</Typography>
          </Box>
        ))}
      </Stack>
      <Button variant="contained" onClick={props.onClick}>
        {props.button}
      </Button>
    </Paper>
  );
}

/** The first-run screen: how to start. */
export function Welcome({ onGuide, onTour }: { onGuide(): void; onTour(): void }) {
  const t = useT();
  const navigate = useNavigate();
  const setWelcomeDone = useAmbrelStore((s) => s.setWelcomeDone);
  const configured = useAmbrelStore((s) => s.configured);
  const showDialog = useProfileDialogStore((s) => s.show);
  const enter = () => {
    setWelcomeDone(true);
    void navigate('/');
  };
  return (
    <Box sx={{ minHeight: '100vh', display: 'flex', flexDirection: 'column' }} data-component="Welcome">
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1.5, px: 2, height: 48, borderBottom: 1, borderColor: 'divider' }}>
        <BrandMark />
        <Box sx={{ flex: 1 }} />
        <LanguageToggle />
        <ThemeButton />
      </Box>
      <Box sx={{ maxWidth: 960, mx: 'auto', px: 3, py: 6, width: '100%' }}>
        <Typography variant="overline" color="text.secondary">
          Ambervault
        </Typography>
        <Typography variant="h4" gutterBottom>
          {t('How do you want to start?')}
        </Typography>
        <Typography color="text.secondary" sx={{ mb: 4 }}>
          {t('No sign-in or S3 key is required. Choose a way to start; you can add the others at any time.')}
        </Typography>
        <Box sx={{ display: 'grid', gridTemplateColumns: { xs: '1fr', md: configured ? '1fr 1fr 1fr' : '1fr 1fr' }, gap: 3 }}>
          {configured ? (
            <Paper variant="outlined" sx={{ p: 3, display: 'flex', flexDirection: 'column', gap: 1.5 }}>
              <Typography variant="overline" color="primary">
                {t('Ambrel account')}
              </Typography>
              <Typography variant="h6">{t('Sign in')}</Typography>
              <Typography color="text.secondary">
                {t('For members of an organisation: see, open and download the files shared with you.')}
              </Typography>
              <SignInForm
                autoFocus={false}
                onSignedIn={() => {
                  setWelcomeDone(true);
                  void navigate(accountHome());
                }}
              />
            </Paper>
          ) : null}
          <Choice
            label={t('Advanced')}
            title={t('Use S3 keys')}
            text={t('For technical users, as in earlier versions: connect with an access key and use every feature.')}
            points={[
              t('Browse every bucket on Ambrel Object Storage or another S3 service'),
              t('Scheduled backups to object storage, by the 3-2-1 rule'),
              t('Encrypted database dumps, a dated folder per run'),
              t('Folder sync, copies between connections, public links'),
            ]}
            button={t('Connect with S3 keys')}
            onClick={() => {
              enter();
              showDialog();
            }}
          />
          <Choice
            label={t('No account needed')}
            title={t('Go in, connect later')}
            text={t('Only need backups? No Ambrel account or S3 key is needed. Sign in or connect whenever you like.')}
            points={[
              t('Scheduled backups to folders, USB drives and NAS'),
              t('Servers over SFTP, SMB, WebDAV, FTPS'),
              t('OneDrive, SharePoint, Google Drive'),
              t('Checked for ransomware before writing, verified after'),
            ]}
            button={t('Go in')}
            onClick={enter}
          />
        </Box>
        <Stack direction="row" spacing={1} sx={{ justifyContent: 'center', mt: 4 }}>
          <Button
            onClick={() => {
              setWelcomeDone(true);
              onTour();
            }}
          >
            {t('Guided tour')}
          </Button>
          <Button
            onClick={() => {
              setWelcomeDone(true);
              onGuide();
            }}
          >
            {t('User guide')}
          </Button>
        </Stack>
      </Box>
    </Box>
  );
}
