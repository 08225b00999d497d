import KeyIcon from '@mui/icons-material/Key';
import LockIcon from '@mui/icons-material/Lock';
import MenuBookIcon from '@mui/icons-material/MenuBook';
import SwapVertIcon from '@mui/icons-material/SwapVert';
import SyncIcon from '@mui/icons-material/Sync';
import { Box, Button, Paper, Stack, Typography } from '@mui/material';
import { useT } from '../i18n/translate';
import { BrandMark } from '../common/BrandControls';
import { useProfileDialogStore } from '../common/profileDialog';

/** Shown instead of a page that needs a storage profile while none exists. */
export function ConnectScreen({ onGuide }: { onGuide(section: string): void }) {
  const t = useT();
  const showDialog = useProfileDialogStore((s) => s.show);
  const notes = [
    { icon: <LockIcon />, title: t('Keychain secrets'), text: t('Access keys stay in your OS keychain on this laptop.') },
    { icon: <SwapVertIcon />, title: t('Large transfers'), text: t('Multipart upload and download with progress and cancel.') },
    { icon: <SyncIcon />, title: t('Folder sync'), text: t('Preview and push a local folder to a bucket prefix.') },
  ];
  return (
    <Box sx={{ maxWidth: 720, mx: 'auto', py: 6, px: 2, textAlign: 'center' }}>
      <Box sx={{ display: 'flex', justifyContent: 'center', mb: 3 }}>
        <BrandMark />
      </Box>
      <Typography variant="h5" gutterBottom>
        {t('Connect to Ambrel Object Storage')}
      </Typography>
      <Typography color="text.secondary" sx={{ mb: 3 }}>
        {t('Add a profile with the access key and secret key issued by Ambrel Cloud. Other S3-compatible services work too.')}
      </Typography>
      <Stack direction="row" spacing={1.5} sx={{ justifyContent: 'center', mb: 4 }}>
        <Button variant="contained" startIcon={<KeyIcon />} onClick={() => showDialog()}>
          {t('Connect with S3 keys')}
        </Button>
        <Button variant="outlined" startIcon={<MenuBookIcon />} onClick={() => onGuide('connect')}>
          {t('Read the user guide')}
        </Button>
      </Stack>
      <Box sx={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fit, minmax(180px, 1fr))', gap: 2, textAlign: 'left' }}>
        {notes.map((note) => (
          <Paper key={note.title} variant="outlined" sx={{ p: 2 }}>
            <Box sx={{ color: 'primary.main', mb: 1 }}>{note.icon}</Box>
            <Typography sx={{ fontWeight: 600 }}>{note.title}</Typography>
            <Typography variant="body2" color="text.secondary">
              {note.text}
            </Typography>
          </Paper>
        ))}
      </Box>
    </Box>
  );
}
