/** The form of one storage profile: provider, keys, region, public links and the connection test. */
import AddIcon from '@mui/icons-material/Add';
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import RemoveCircleOutlineIcon from '@mui/icons-material/RemoveCircleOutlineOutlined';
import {
  Accordion,
  AccordionDetails,
  AccordionSummary,
  Alert,
  Autocomplete,
  Button,
  Chip,
  CircularProgress,
  FormControlLabel,
  IconButton,
  MenuItem,
  Stack,
  Switch,
  TextField,
  Typography,
} from '@mui/material';
import { useT } from '../i18n/translate';
import type { EndpointPolicy } from '../ipc/records';
import { useSettingsStore } from '../common/stores/settings';
import { AMBREL_S3_ENDPOINT } from '../common/constants';
import type { ConnectionTest } from './useConnectionTest';
import type { ProfileEditor } from './useProfileEditor';
import { MAX_OVERRIDES, REGIONS, withCredential, type FormCredential, type ProfileForm } from './profileForm';

const endpointHost = new URL(AMBREL_S3_ENDPOINT).host;

function PublicUrlsSection({ form, change }: { form: ProfileForm; change(next: Partial<ProfileForm>): void }) {
  const t = useT();
  const overrides = form.publicUrls.overrides;
  const setOverrides = (next: typeof overrides) => change({ publicUrls: { ...form.publicUrls, overrides: next } });
  return (
    <Accordion variant="outlined" disableGutters>
      <AccordionSummary expandIcon={<ExpandMoreIcon />}>{t('Public URLs and CDN (optional)')}</AccordionSummary>
      <AccordionDetails>
        <Stack spacing={1.5}>
          <Typography variant="body2" color="text.secondary">
            {t('Used only when copying public links. This does not make files public or change S3 permissions. Leave blank to use the S3 endpoint.')}
          </Typography>
          <TextField
            label={t('Public / CDN base URL')}
            value={form.publicUrls.base}
            onChange={(e) => change({ publicUrls: { ...form.publicUrls, base: e.target.value } })}
            size="small"
          />
          <FormControlLabel
            control={
              <Switch
                checked={form.publicUrls.includeBucket}
                onChange={(e) => change({ publicUrls: { ...form.publicUrls, includeBucket: e.target.checked } })}
              />
            }
            label={t('Append the bucket name before the file path')}
          />
          <Typography variant="body2" color="text.secondary">
            {t("Bucket overrides point directly to that bucket's public root.")}
          </Typography>
          {overrides.map((row, index) => (
            <Stack sx={{ alignItems: 'center' }} key={index} direction="row" spacing={1}>
              <TextField
                label={t('Bucket {number}', { number: index + 1 })}
                value={row.bucket}
                onChange={(e) => setOverrides(overrides.map((r, i) => (i === index ? { ...r, bucket: e.target.value } : r)))}
                size="small"
              />
              <TextField
                label={t('Public root {number}', { number: index + 1 })}
                value={row.url}
                onChange={(e) => setOverrides(overrides.map((r, i) => (i === index ? { ...r, url: e.target.value } : r)))}
                size="small"
                sx={{ flex: 1 }}
              />
              <IconButton
                aria-label={t('Remove bucket override {number}', { number: index + 1 })}
                onClick={() => setOverrides(overrides.filter((_, i) => i !== index))}
              >
                <RemoveCircleOutlineIcon />
              </IconButton>
            </Stack>
          ))}
          <Button
            startIcon={<AddIcon />}
            disabled={overrides.length >= MAX_OVERRIDES}
            onClick={() => setOverrides([...overrides, { bucket: '', url: '' }])}
            sx={{ alignSelf: 'flex-start' }}
          >
            {t('Add bucket override')}
          </Button>
        </Stack>
      </AccordionDetails>
    </Accordion>
  );
}

export function ProfileFormView({ editor, test, policy, onTest }: { editor: ProfileEditor; test: ConnectionTest; policy: EndpointPolicy; onTest(): void }) {
  const t = useT();
  const defaultRegion = useSettingsStore((s) => s.defaultRegion);
  const { form, change, switchMode, error } = editor;
  const providers: Array<{ value: FormCredential; label: string }> = [
    { value: 'AmbrelStorage', label: `${t('Ambrel Object Storage')} (${endpointHost})` },
    { value: 'CustomEndpoint', label: t('Other S3-compatible service (enter the endpoint)') },
    ...(policy.aws_profiles
      ? ([
          { value: 'Environment', label: t('AWS: environment variables') },
          { value: 'SharedConfig', label: t('AWS: profile / IAM Identity Center (SSO)') },
          { value: 'Manual', label: t('AWS: access key') },
        ] as const)
      : []),
  ];
  const usesKeys = ['AmbrelStorage', 'CustomEndpoint', 'Manual'].includes(form.credentialType);
  return (
    <Stack spacing={2} sx={{ pt: 1 }} component="form" onSubmit={(event) => { event.preventDefault(); void editor.save(); }}>
      {switchMode ? (
        <Alert severity="warning">
          {t(
            'This profile uses AWS credentials from this computer, which this app does not support. Choose Ambrel Object Storage or another S3-compatible service and enter an access key to switch it, or delete the profile.',
          )}
        </Alert>
      ) : null}
      <TextField
        label={t('Profile name')}
        required
        value={form.name}
        placeholder={t('e.g. Ambrel S3')}
        onChange={(e) => change({ name: e.target.value })}
        size="small"
      />
      <TextField
        select
        label={t('Storage provider')}
        value={form.credentialType}
        onChange={(e) => change(withCredential(form, e.target.value as FormCredential, defaultRegion))}
        size="small"
      >
        {providers.map((p) => (
          <MenuItem key={p.value} value={p.value}>
            {p.label}
          </MenuItem>
        ))}
      </TextField>
      {form.credentialType === 'Environment' ? (
        <Alert severity="info">{t('No AWS_ACCESS_KEY_ID found. Set the environment variables before starting the app.')}</Alert>
      ) : null}
      {form.credentialType === 'SharedConfig' ? (
        <TextField
          label={t('Local AWS profile')}
          placeholder="default"
          value={form.profileName}
          onChange={(e) => change({ profileName: e.target.value })}
          size="small"
        />
      ) : null}
      {form.credentialType === 'AmbrelStorage' ? (
        <TextField
          label={t('Endpoint URL')}
          value={AMBREL_S3_ENDPOINT}
          slotProps={{ input: { readOnly: true } }}
          helperText={t('Ambrel Object Storage. Enter the access key pair issued by Ambrel Cloud.')}
          size="small"
        />
      ) : null}
      {form.credentialType === 'CustomEndpoint' ? (
        <>
          <TextField
            label={t('Endpoint URL')}
            required
            value={form.endpointUrl}
            onChange={(e) => change({ endpointUrl: e.target.value })}
            helperText={t(
              'For example https://s3.eu-central-1.wasabisys.com or http://192.168.1.10:9000 for a local server. Add the port when it is not 443.',
            )}
            size="small"
          />
          {/^\s*http:\/\//i.test(form.endpointUrl) ? (
            <Alert severity="warning">
              {t('This endpoint uses HTTP: keys and data are sent without encryption. Use it only on a trusted local network.')}
            </Alert>
          ) : null}
          <FormControlLabel
            control={<Switch checked={form.pathStyle} onChange={(e) => change({ pathStyle: e.target.checked })} />}
            label={t('Path-style addressing')}
          />
          <Typography variant="caption" color="text.secondary" sx={{ mt: -1.5 }}>
            {t(
              'On: endpoint/bucket/key, which most services (MinIO, Ceph, Wasabi, Cloudflare R2) accept. Off: bucket.endpoint/key, for services that only accept virtual-hosted style.',
            )}
          </Typography>
        </>
      ) : null}
      {usesKeys ? (
        <>
          <TextField
            label={t('Access key ID')}
            value={form.accessKeyId}
            onChange={(e) => change({ accessKeyId: e.target.value })}
            size="small"
            autoComplete="off"
          />
          <TextField
            label={t('Secret access key')}
            type="password"
            value={form.secretAccessKey}
            onChange={(e) => change({ secretAccessKey: e.target.value })}
            size="small"
            autoComplete="new-password"
          />
        </>
      ) : null}
      {form.credentialType !== 'AmbrelStorage' ? (
        <Autocomplete
          freeSolo
          options={REGIONS}
          value={form.region}
          onInputChange={(_, value) => change({ region: value })}
          renderInput={(params) => (
            <TextField
              {...params}
              label={t('Region')}
              size="small"
              helperText={
                form.credentialType === 'CustomEndpoint'
                  ? t('The region the service signs requests with; us-east-1 works for most S3-compatible services.')
                  : undefined
              }
            />
          )}
        />
      ) : null}
      <PublicUrlsSection form={form} change={change} />
      <Stack sx={{ alignItems: 'center' }} direction="row" spacing={1}>
        <Button variant="outlined" onClick={onTest} disabled={test.testing || editor.busy}>
          {test.testing ? <CircularProgress size={16} sx={{ mr: 1 }} /> : null}
          {t('Test connection')}
        </Button>
        {test.result ? (
          <Chip
            size="small"
            color={test.result.success ? 'success' : 'error'}
            label={test.result.success ? t('Connection OK') : t('Failed')}
          />
        ) : null}
      </Stack>
      {test.result ? (
        <Alert ref={test.resultRef} severity={test.result.success ? 'success' : 'error'} sx={{ wordBreak: 'break-word' }}>
          {test.result.message}
        </Alert>
      ) : null}
      {error ? (
        <Alert severity="error" sx={{ wordBreak: 'break-word' }}>
          {error}
        </Alert>
      ) : null}
      <button type="submit" hidden />
    </Stack>
  );
}
