import { Alert, Box, Button, Typography } from '@mui/material';
import { useNavigate } from 'react-router';
import { useT } from '../i18n/translate';
import { MONO_FONT } from '../common/theme';

/** The page shown instead of the browser when the first listing failed. */
export function ListingFailure({ bucket, error, onRetry }: { bucket: string; error: string; onRetry(): void }) {
  const t = useT();
  const navigate = useNavigate();
  const restricted = /access|denied|forbidden|permission/i.test(error);
  const [before = '', after = ''] = t('Use the {pathBar} in the top navbar to navigate directly to your accessible path:', {
    pathBar: '\u0000',
  }).split('\u0000');
  return (
    <Box sx={{ p: 4, maxWidth: 720 }}>
      <Typography variant="h5" sx={{ fontWeight: 700, mb: 1 }}>
        {restricted ? t('Access Restricted') : t('Bucket Not Found')}
      </Typography>
      <Alert severity={restricted ? 'warning' : 'error'} sx={{ mb: 2, wordBreak: 'break-word' }}>
        {error}
      </Alert>
      {restricted ? (
        <>
          <Typography sx={{ mb: 1 }}>{t('Your AWS credentials may have limited access to this bucket.')}</Typography>
          <Typography sx={{ fontWeight: 600 }}>{t('If you have access to a specific folder/prefix:')}</Typography>
          <Typography>
            {before}
            <b>{t('Path Bar')}</b>
            {after}
          </Typography>
          <Typography sx={{ fontFamily: MONO_FONT, my: 1 }}>{`s3://${bucket}/your-prefix/`}</Typography>
          <Typography variant="body2" color="text.secondary">
            {t('Example: {path}', { path: 's3://my-bucket/team-data/reports/' })}
          </Typography>
        </>
      ) : (
        <Typography>{t('This bucket may not exist, or you might not have permission to access it.')}</Typography>
      )}
      <Box sx={{ display: 'flex', gap: 1, mt: 3 }}>
        <Button variant="outlined" onClick={() => void navigate('/')}>
          {t('Back to Home')}
        </Button>
        <Button variant="contained" onClick={onRetry}>
          {t('Try Again')}
        </Button>
      </Box>
    </Box>
  );
}
