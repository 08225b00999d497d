import AddIcon from '@mui/icons-material/Add';
import DeleteIcon from '@mui/icons-material/Delete';
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import RemoveCircleOutlineIcon from '@mui/icons-material/RemoveCircleOutlineOutlined';
import SettingsIcon from '@mui/icons-material/Settings';
import {
  Accordion,
  AccordionDetails,
  AccordionSummary,
  Alert,
  Autocomplete,
  Box,
  Button,
  Card,
  CardActionArea,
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
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { invalidateBucketCache } from '../common/useBuckets';
import { useT } from '../i18n/translate';
import { bucketApi, profileApi } from '../ipc/api';
import { invalidateCache } from '../ipc/client';
import { errorText, hostFunctions } from '../ipc/host';
import type { ConnectionResult, EndpointPolicy, Profile } from '../ipc/records';
import { useAppStore } from '../common/stores/app';
import { useClipboardStore } from '../common/stores/clipboard';
import { useHistoryStore } from '../common/stores/history';
import { useProfileStore } from '../common/stores/profiles';
import { useSettingsStore } from '../common/stores/settings';
import { AMBREL_S3_ENDPOINT, isAmbrelProfile, regionLabel } from '../common/constants';
import { BaseDialog } from '../common/dialogs';
import { toast } from '../common/toasts';
import { useLatestRequest } from '../common/useLatestRequest';
import {
  formFromProfile,
  formProblem,
  MAX_OVERRIDES,
  profileFromForm,
  REGIONS,
  resetForm,
  switchForm,
  withCredential,
  type FormCredential,
  type ProfileForm,
} from './profileForm';

type View = 'list' | 'add' | 'edit';

const FALLBACK_POLICY: EndpointPolicy = {
  ambrel_endpoints: [AMBREL_S3_ENDPOINT],
  default_endpoint: AMBREL_S3_ENDPOINT,
  custom_endpoints: true,
  aws_profiles: false,
};
let knownPolicy: EndpointPolicy | null = null;

const endpointHost = new URL(AMBREL_S3_ENDPOINT).host;

/** Makes the profile active in the back end and in the page. */
async function activate(id: string): Promise<void> {
  await profileApi.setActiveProfile(id);
  useProfileStore.getState().setActiveProfileId(id);
}

function refreshEverything(): void {
  bucketApi.refreshS3Client().catch(() => undefined);
  useAppStore.getState().clearDiscoveredRegions();
  invalidateBucketCache();
  invalidateCache('buckets');
  invalidateCache('objects');
}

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

export default function ProfileDialog({ open, profile, onClose }: { open: boolean; profile: Profile | null; onClose(): void }) {
  const t = useT();
  const navigate = useNavigate();
  const profiles = useProfileStore((s) => s.profiles);
  const defaultRegion = useSettingsStore((s) => s.defaultRegion);
  const [view, setView] = useState<View>(profile ? 'edit' : 'list');
  const [editing, setEditing] = useState<Profile | null>(profile);
  const [form, setForm] = useState<ProfileForm>(resetForm);
  const [switchMode, setSwitchMode] = useState(false);
  const [policy, setPolicy] = useState<EndpointPolicy>(knownPolicy ?? FALLBACK_POLICY);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<ConnectionResult | null>(null);
  // The test's explanation sits below the fold of a long form: bring it into view with its chip.
  const testResultRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (testResult) testResultRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, [testResult]);
  const tests = useLatestRequest();
  const reads = useLatestRequest();

  const load = (target: Profile) => {
    const locked = useProfileStore.getState().lockedProfileIds.includes(target.id);
    const switching = locked && !isAmbrelProfile(target);
    setSwitchMode(switching);
    setForm(switching ? switchForm(target) : formFromProfile(target));
    setEditing(target);
    setView('edit');
    setError(null);
    setTestResult(null);
  };

  useEffect(() => {
    if (profile) load(profile);
    // Only the profile the dialog was opened on.
  }, [profile]);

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

  // Closing makes every running read and test stale.
  useEffect(() => () => {
    tests.stale();
    reads.stale();
  }, [tests, reads]);

  const change = (next: Partial<ProfileForm>) => {
    setForm((current) => ({ ...current, ...next }));
    setTestResult(null);
    setTesting(false);
    tests.stale();
  };

  const backToList = () => {
    setForm(resetForm());
    setEditing(null);
    setSwitchMode(false);
    setError(null);
    setTestResult(null);
    setView('list');
  };

  const editFromList = (target: Profile) => {
    load(target);
    const n = reads.next();
    profileApi.getProfile(target.id).then(
      (fresh) => {
        if (reads.isLatest(n)) load(fresh);
      },
      () => undefined,
    );
  };

  const runTest = async () => {
    const n = tests.next();
    setTesting(true);
    setTestResult(null);
    setError(null);
    const input = { ...profileFromForm(form), id: editing?.id ?? '', name: form.name.trim() || 'Test' };
    try {
      const result = await profileApi.testConnection(input);
      if (tests.isLatest(n)) setTestResult(result);
    } catch (failure) {
      if (tests.isLatest(n)) setTestResult({ success: false, message: errorText(failure) || t('Connection test failed'), region: null, bucket_count: null });
    } finally {
      if (tests.isLatest(n)) setTesting(false);
    }
  };

  const save = async () => {
    const problem = formProblem(form, switchMode);
    if (problem) {
      setError(t(problem));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const store = useProfileStore.getState();
      if (view === 'edit' && editing) {
        const saved = await profileApi.updateProfile(editing.id, profileFromForm(form, editing));
        store.updateProfile(editing.id, saved);
        if (!store.activeProfileId) await activate(saved.id);
        else if (store.activeProfileId === saved.id) refreshEverything();
        else invalidateBucketCache(saved.id);
      } else {
        const hadActive = store.profiles.length > 0 && store.activeProfileId !== null;
        const saved = await profileApi.addProfile(profileFromForm(form));
        store.addProfile(saved);
        if (!hadActive) await activate(saved.id);
      }
      profileApi.listLockedProfiles().then(
        (ids) => useProfileStore.getState().setLockedProfileIds(ids),
        () => undefined,
      );
      if (profile) onClose();
      else backToList();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const remove = async (target: Profile) => {
    const host = hostFunctions();
    const yes = host?.confirm
      ? await host
          .confirm(t('This will permanently delete "{name}" and clear all cached data.', { name: target.name }), {
            title: t('Delete profile?'),
            kind: 'warning',
          })
          .catch(() => false)
      : window.confirm(t('Delete profile "{name}"?', { name: target.name }));
    if (!yes) return;
    setBusy(true);
    setError(null);
    try {
      await profileApi.deleteProfile(target.id);
      const [list, active] = await Promise.all([profileApi.listProfiles(), profileApi.getActiveProfile()]);
      useProfileStore.setState({ profiles: list, activeProfileId: active?.id ?? null });
      useAppStore.getState().clearDiscoveredRegions();
      invalidateBucketCache();
      useHistoryStore.getState().clearHistory();
      useClipboardStore.getState().clear();
      toast.success(t('Profile "{name}" deleted.', { name: target.name }));
      void navigate('/');
      if (profile) onClose();
      else backToList();
    } catch (failure) {
      setError(errorText(failure) || t('Failed to delete profile'));
    } finally {
      setBusy(false);
    }
  };

  const cancel = () => {
    if (profile) onClose();
    else backToList();
  };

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

  const title = view === 'list' ? t('Storage profiles') : view === 'add' ? t('New storage profile') : t('Edit profile');
  const usesKeys = ['AmbrelStorage', 'CustomEndpoint', 'Manual'].includes(form.credentialType);
  const overrides = form.publicUrls.overrides;
  const setOverrides = (next: typeof overrides) => change({ publicUrls: { ...form.publicUrls, overrides: next } });

  const listView = (
    <Stack spacing={1.5}>
      {profiles.length === 0 ? (
        <Box sx={{ textAlign: 'center', py: 3 }}>
          <Typography variant="h6">{t('Connect to storage')}</Typography>
          <Typography color="text.secondary" sx={{ mb: 2 }}>
            {t('Add your Ambrel Object Storage account, or any other S3-compatible service.')}
          </Typography>
          <Button variant="contained" onClick={() => setView('add')}>
            {t('Create profile')}
          </Button>
        </Box>
      ) : (
        <>
          <Typography variant="subtitle2">{t('Saved profiles')}</Typography>
          {profiles.map((p) => (
            <ProfileCard key={p.id} profile={p} onEdit={() => editFromList(p)} onDelete={() => void remove(p)} />
          ))}
          <Button
            startIcon={<AddIcon />}
            onClick={() => {
              backToList();
              setView('add');
            }}
          >
            {t('Add another profile')}
          </Button>
        </>
      )}
      {error ? <Alert severity="error">{error}</Alert> : null}
    </Stack>
  );

  const formView = (
    <Stack spacing={2} sx={{ pt: 1 }} component="form" onSubmit={(event) => { event.preventDefault(); void save(); }}>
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
        onChange={(e) => setForm(withCredential(form, e.target.value as FormCredential, defaultRegion))}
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
      <Stack sx={{ alignItems: 'center' }} direction="row" spacing={1}>
        <Button variant="outlined" onClick={() => void runTest()} disabled={testing || busy}>
          {testing ? <CircularProgress size={16} sx={{ mr: 1 }} /> : null}
          {t('Test connection')}
        </Button>
        {testResult ? (
          <Chip
            size="small"
            color={testResult.success ? 'success' : 'error'}
            label={testResult.success ? t('Connection OK') : t('Failed')}
          />
        ) : null}
      </Stack>
      {testResult ? (
        <Alert ref={testResultRef} severity={testResult.success ? 'success' : 'error'} sx={{ wordBreak: 'break-word' }}>
          {testResult.message}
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

  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      title={title}
      closeDisabled={busy}
      actions={
        view === 'list' ? (
          <Button onClick={onClose}>{t('Close')}</Button>
        ) : (
          <>
            <Button onClick={cancel} disabled={busy}>
              {t('Cancel')}
            </Button>
            <Button variant="contained" onClick={() => void save()} disabled={busy}>
              {busy ? t('Saving...') : view === 'add' ? t('Connect') : t('Save profile')}
            </Button>
          </>
        )
      }
    >
      {view === 'list' ? listView : formView}
    </BaseDialog>
  );
}
