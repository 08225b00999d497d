import AddIcon from '@mui/icons-material/Add';
import DeleteIcon from '@mui/icons-material/Delete';
import SettingsIcon from '@mui/icons-material/Settings';
import { Alert, Box, Button, Card, CardActionArea, Chip, Stack, Typography } from '@mui/material';
import { useT } from '../i18n/translate';
import type { Profile } from '../ipc/records';
import { useProfileStore } from '../common/stores/profiles';
import { isAmbrelProfile, regionLabel } from '../common/constants';

function ProfileCard({ profile, onEdit, onDelete }: { profile: Profile; onEdit(): void; onDelete(): void }) {
  const t = useT();
  const locked = useProfileStore((s) => s.lockedProfileIds.includes(profile.id));
  const tag = locked
    ? t('Not supported')
    : isAmbrelProfile(profile)
      ? t('Ambrel S3')
      : profile.credential_type.type === 'CustomEndpoint'
        ? t('S3 compatible')
        : profile.credential_type.type;
  return (
    <Card variant="outlined">
      <Box sx={{ display: 'flex', alignItems: 'center' }}>
        <CardActionArea onClick={onEdit} sx={{ p: 1.5, flex: 1, minWidth: 0 }}>
          <Typography sx={{ fontWeight: 600, overflow: 'hidden', textOverflow: 'ellipsis' }}>{profile.name}</Typography>
          <Stack direction="row" spacing={1} sx={{ mt: 0.5 }}>
            <Chip size="small" label={tag} color={locked ? 'warning' : 'default'} />
            <Chip size="small" variant="outlined" label={regionLabel(profile.region, profile) || t('global')} />
          </Stack>
        </CardActionArea>
        <Stack direction="row" sx={{ px: 1 }}>
          <Button size="small" startIcon={<SettingsIcon />} onClick={onEdit}>
            {t('Settings')}
          </Button>
          <Button size="small" color="error" startIcon={<DeleteIcon />} onClick={onDelete}>
            {t('Delete')}
          </Button>
        </Stack>
      </Box>
    </Card>
  );
}

/** The saved profiles, or the first step towards one. */
export function ProfileList(props: { error: string | null; onAdd(): void; onEdit(profile: Profile): void; onDelete(profile: Profile): void }) {
  const { error, onAdd, onEdit, onDelete } = props;
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  return (
    <Stack spacing={1.5}>
      {profiles.length === 0 ? (
        <Box sx={{ textAlign: 'center', py: 3 }}>
          <Typography variant="h6">{t('Connect to storage')}</Typography>
          <Typography color="text.secondary" sx={{ mb: 2 }}>
            {t('Add your Ambrel Object Storage account, or any other S3-compatible service.')}
          </Typography>
          <Button variant="contained" onClick={onAdd}>
            {t('Create profile')}
          </Button>
        </Box>
      ) : (
        <>
          <Typography variant="subtitle2">{t('Saved profiles')}</Typography>
          {profiles.map((p) => (
            <ProfileCard key={p.id} profile={p} onEdit={() => onEdit(p)} onDelete={() => onDelete(p)} />
          ))}
          <Button startIcon={<AddIcon />} onClick={onAdd}>
            {t('Add another profile')}
          </Button>
        </>
      )}
      {error ? <Alert severity="error">{error}</Alert> : null}
    </Stack>
  );
}
