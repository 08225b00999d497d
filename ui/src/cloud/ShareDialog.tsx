/** Who may use a bucket, folder or file, and giving or taking that access. */
import {
  Alert,
  Autocomplete,
  Box,
  Button,
  CircularProgress,
  Divider,
  FormControl,
  InputLabel,
  MenuItem,
  Select,
  TextField,
  Tooltip,
  Typography,
} from '@mui/material';
import { useCallback, useEffect, useMemo, useState } from 'react';
import {
  removeStorageUser,
  shareWithEmail,
  storageApi,
  STORAGE_USER_ROLE,
  type Grant,
  type Member,
} from '../common/cloudAccount/cloudApi';
import { AmbrelError } from '../common/cloudAccount/errors';
import { displayName, organizationName, useAmbrelStore } from '../common/cloudAccount/store';
import { ChoiceField } from '../common/ChoiceField';
import { BaseDialog, ConfirmDialog } from '../common/dialogs';
import { toast } from '../common/toasts';
import { useLatestRequest } from '../common/useLatestRequest';
import { copyToClipboard } from '../ipc/client';
import { msg, t as translate, useT } from '../i18n/translate';
import { ExpiryText } from './parts';
import {
  ambrelMessage,
  baseName,
  expireAfterDays,
  expiryOf,
  grantBody,
  isFullEmail,
  placeTrail,
  roleHelp,
  roleLabel,
  SHARE_ROLES,
  shareRoleOf,
  type ShareRole,
} from './rules';

/** A bucket (empty path), a folder (path ending in "/") or a file. */
export interface SharePlace {
  bucket: string;
  path: string;
}

/** How long a share lasts, in days (0: no end). */
const PERIODS: Array<{ value: number; label: string }> = [
  { value: 0, label: msg('No end date') },
  { value: 7, label: msg('7 days') },
  { value: 30, label: msg('30 days') },
  { value: 90, label: msg('90 days') },
  { value: 365, label: msg('1 year') },
];

type Choice = { member: Member } | { email: string };

export function shareTitle(place: SharePlace): string {
  if (!place.path) return translate('Share storage "{name}"', { name: place.bucket });
  if (place.path.endsWith('/')) return translate('Share folder "{name}"', { name: baseName(place.path) });
  return translate('Share file "{name}"', { name: baseName(place.path) });
}

export function ShareDialog({ project, place, onClose }: { project: string; place: SharePlace; onClose(): void }) {
  const t = useT();
  const claims = useAmbrelStore((s) => s.claims);
  const organizationId = claims?.org_id ?? '';
  const requests = useLatestRequest();
  const [grants, setGrants] = useState<Grant[]>([]);
  const [members, setMembers] = useState<Member[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [typed, setTyped] = useState('');
  const [choice, setChoice] = useState<Choice | null>(null);
  const [role, setRole] = useState<ShareRole>('viewer');
  const [days, setDays] = useState(0);
  const [busy, setBusy] = useState(false);
  const [shared, setShared] = useState<{ name: string; outside: boolean } | null>(null);
  const [stopping, setStopping] = useState<{ id: string; name: string } | null>(null);
  const roles = place.path ? SHARE_ROLES.filter((r) => r !== 'full') : SHARE_ROLES;

  const loadGrants = useCallback(async () => {
    const id = requests.next();
    setLoading(true);
    try {
      const list = await storageApi.grants(project, place.bucket, place.path);
      if (requests.isLatest(id)) setGrants(list);
    } catch (failure) {
      if (requests.isLatest(id)) {
        setGrants([]);
        setError(ambrelMessage(failure));
      }
    } finally {
      if (requests.isLatest(id)) setLoading(false);
    }
  }, [project, place.bucket, place.path, requests]);

  const loadMembers = useCallback(async () => {
    if (!organizationId) return;
    try {
      setMembers(await storageApi.members(organizationId));
    } catch (failure) {
      setError(ambrelMessage(failure));
    }
  }, [organizationId]);

  useEffect(() => {
    void loadGrants();
    void loadMembers();
  }, [loadGrants, loadMembers]);

  const byId = useMemo(() => new Map(members.map((m) => [m.id, m])), [members]);
  const direct = new Set(grants.filter((g) => !g.inherited && g.subject).map((g) => g.subject));
  const needle = typed.trim().toLowerCase();
  const others = members.filter((m) => m.id !== claims?.sub);
  const matches = others.filter((m) => !needle || m.name.toLowerCase().includes(needle) || m.email.toLowerCase().includes(needle));
  const outsideEmail = isFullEmail(typed.trim()) && !members.some((m) => m.email.toLowerCase() === needle) ? typed.trim() : null;
  const options: Choice[] = [...matches.map((member) => ({ member })), ...(outsideEmail ? [{ email: outsideEmail }] : [])];
  const nameOf = (subject: string | undefined) => {
    const member = subject ? byId.get(subject) : undefined;
    return member?.name || member?.email || subject || '';
  };

  const share = async () => {
    if (!choice) return;
    setBusy(true);
    setError(null);
    setShared(null);
    try {
      const outside = 'email' in choice;
      const subject = outside ? await shareWithEmail(organizationId, choice.email) : choice.member.id;
      await storageApi.createGrant(project, {
        subject,
        scope: 'resource',
        resourceType: 'bucket',
        resourceId: place.bucket,
        ...(place.path ? { path: place.path } : {}),
        ...grantBody(role),
        ...(days > 0 ? { expireTime: expireAfterDays(days) } : {}),
      });
      if (outside) await loadMembers();
      await loadGrants();
      setShared({ name: outside ? choice.email : choice.member.name || choice.member.email, outside });
      setChoice(null);
      setTyped('');
    } catch (failure) {
      setError(ambrelMessage(failure));
    } finally {
      setBusy(false);
    }
  };

  const copyNote = () => {
    const name = place.path ? baseName(place.path) : place.bucket;
    const sender = displayName(claims) || translate('An admin');
    const note = shared?.outside
      ? translate(
          '{sender} shared "{name}" with you on Ambervault. Sign in to the app with this email, choose {organization} in the account menu if you have several organisations, and look in Shared with me.',
          { sender, name, organization: organizationName(claims) || translate('the organisation') },
        )
      : translate('{sender} shared "{name}" with you on Ambervault. Open the app and look in Shared with me.', { sender, name });
    void copyToClipboard(note).catch((failure: unknown) => toast.error(ambrelMessage(failure)));
  };

  /** A role or end-date change: a 409 means someone else changed the grant first. */
  const change = async (grant: Grant, body: Record<string, unknown>) => {
    setError(null);
    try {
      await storageApi.updateGrant(project, grant.id, { version: grant.version, ...body });
    } catch (failure) {
      setError(
        failure instanceof AmbrelError && failure.status === 409
          ? t('Someone changed this access meanwhile. The list was reloaded.')
          : ambrelMessage(failure),
      );
    }
    await loadGrants();
  };

  const act = async (work: () => Promise<void>) => {
    setError(null);
    try {
      await work();
    } catch (failure) {
      setError(ambrelMessage(failure));
    }
  };

  const grantRow = (grant: Grant) => {
    const member = grant.subject ? byId.get(grant.subject) : undefined;
    const name = nameOf(grant.subject);
    const outside = member?.role === STORAGE_USER_ROLE;
    const grantRole = shareRoleOf(grant);
    const expired = grant.expired && expiryOf(grant.expireTime).kind !== 'expired';
    return (
      <Box key={grant.id} sx={{ display: 'flex', alignItems: 'center', gap: 1.5, py: 1, flexWrap: 'wrap' }}>
        <Box sx={{ flex: 1, minWidth: 180 }}>
          <Typography variant="body2" sx={{ fontWeight: 600 }}>
            {name}
          </Typography>
          {member?.email && member.email !== name ? (
            <Typography variant="caption" color="text.secondary" component="div">
              {member.email}
            </Typography>
          ) : null}
          {outside ? (
            <Typography variant="caption" color="info.main" component="div">
              {t('Outside the organisation')}
            </Typography>
          ) : null}
          {expired ? (
            <Typography variant="body2" color="error">
              {t('Ended')}
            </Typography>
          ) : (
            <ExpiryText time={grant.expireTime} />
          )}
          {grant.inherited ? (
            <Typography variant="caption" color="text.secondary" component="div">
              {t('Inherited from {place}', { place: placeTrail(grant.resourceId ?? place.bucket, grant.path) })}
            </Typography>
          ) : null}
        </Box>
        {!grant.inherited && grantRole !== 'custom' ? (
          <Select
            size="small"
            value={grantRole}
            inputProps={{ 'aria-label': t('Role') }}
            onChange={(event) => void change(grant, grantBody(event.target.value as ShareRole))}
          >
            {(place.path && grantRole !== 'full' ? roles : SHARE_ROLES).map((r) => (
              <MenuItem key={r} value={r}>
                {roleLabel(r)}
              </MenuItem>
            ))}
          </Select>
        ) : (
          <Tooltip title={(grant.actions ?? []).join(', ')}>
            <Typography variant="body2">{roleLabel(grantRole)}</Typography>
          </Tooltip>
        )}
        {!grant.inherited ? (
          <>
            {grant.expireTime ? (
              <Button size="small" onClick={() => void change(grant, { removeExpireTime: true })}>
                {t('No end')}
              </Button>
            ) : null}
            <Button
              size="small"
              color="error"
              aria-label={t('Remove access of {name}', { name })}
              onClick={() =>
                void act(async () => {
                  await storageApi.deleteGrant(project, grant.id);
                  await loadGrants();
                })
              }
            >
              {t('Remove access')}
            </Button>
            {outside && grant.subject ? (
              <Button size="small" color="error" onClick={() => setStopping({ id: grant.subject ?? '', name })}>
                {t('Stop sharing entirely')}
              </Button>
            ) : null}
          </>
        ) : null}
      </Box>
    );
  };

  return (
    <BaseDialog
      open
      onClose={onClose}
      title={shareTitle(place)}
      maxWidth="md"
      actions={
        <Button variant="contained" onClick={onClose}>
          {t('Done')}
        </Button>
      }
    >
      <Typography variant="body2" color="text.secondary" sx={{ mb: 2 }}>
        {placeTrail(place.bucket, place.path)}
      </Typography>
      {error ? (
        <Alert severity="error" sx={{ mb: 2 }}>
          {error}
        </Alert>
      ) : null}
      <Box sx={{ display: 'flex', gap: 1.5, flexWrap: 'wrap', alignItems: 'flex-start' }}>
        <Autocomplete<Choice>
          sx={{ flex: 2, minWidth: 240 }}
          options={options}
          value={choice}
          inputValue={typed}
          filterOptions={(all) => all}
          onInputChange={(_, value, reason) => {
            if (reason !== 'reset') setTyped(value);
          }}
          onChange={(_, value) => setChoice(value)}
          getOptionLabel={(option) => ('email' in option ? option.email : option.member.name || option.member.email)}
          getOptionDisabled={(option) => 'member' in option && direct.has(option.member.id)}
          isOptionEqualToValue={(a, b) => ('email' in a ? 'email' in b && a.email === b.email : 'member' in b && a.member.id === b.member.id)}
          noOptionsText={t('No member found. Type a full email to share with someone outside.')}
          renderOption={(props, option) => {
            const { key, ...rest } = props as typeof props & { key: string };
            return (
              <li key={key} {...rest}>
                {'email' in option ? (
                  t('Share with {email}, outside the organisation', { email: option.email })
                ) : (
                  <Box>
                    <Typography variant="body2">{option.member.name || option.member.email}</Typography>
                    <Typography variant="caption" color="text.secondary">
                      {option.member.email}
                    </Typography>
                  </Box>
                )}
              </li>
            );
          }}
          renderInput={(params) => <TextField {...params} label={t('Member')} placeholder={t('Name or any email')} />}
        />
        <FormControl sx={{ flex: 1, minWidth: 160 }}>
          <InputLabel id="share-role">{t('Role')}</InputLabel>
          <Select labelId="share-role" label={t('Role')} value={role} onChange={(event) => setRole(event.target.value as ShareRole)}>
            {roles.map((r) => (
              <MenuItem key={r} value={r}>
                {roleLabel(r)}
              </MenuItem>
            ))}
          </Select>
          <Typography variant="caption" color="text.secondary" sx={{ mt: 0.5 }}>
            {roleHelp(role)}
          </Typography>
        </FormControl>
        <ChoiceField size="medium" label={t('Access until')} value={days} choices={PERIODS} onChange={setDays} sx={{ flex: 1, minWidth: 140 }} />
        <Button
          variant="contained"
          sx={{ mt: 1 }}
          disabled={!choice || busy}
          onClick={() => void share()}
          startIcon={busy ? <CircularProgress size={14} color="inherit" /> : null}
        >
          {t('Share')}
        </Button>
      </Box>
      {choice && 'email' in choice ? (
        <Alert severity="info" sx={{ mt: 1.5 }}>
          {t(
            '{email} is not in the organisation. They get an account that can only use the storage shared with them, and no access key.',
            { email: choice.email },
          )}
        </Alert>
      ) : null}
      {shared ? (
        <Alert
          severity="success"
          sx={{ mt: 1.5 }}
          action={
            <Button color="inherit" size="small" onClick={copyNote}>
              {t('Copy a note')}
            </Button>
          }
        >
          {t('Shared with {name}. Ambrel does not notify them: send them a note.', { name: shared.name })}
        </Alert>
      ) : null}
      <Divider sx={{ my: 2 }} />
      <Typography variant="subtitle2" sx={{ mb: 1 }}>
        {t('Who has access')}
      </Typography>
      {loading ? (
        <CircularProgress size={20} aria-label={t('Loading…')} />
      ) : grants.length === 0 ? (
        <Typography variant="body2" color="text.secondary">
          {t('Only the admins of the organisation, for now.')}
        </Typography>
      ) : (
        grants.map(grantRow)
      )}
      {stopping ? (
        <ConfirmDialog
          open
          title={t('Stop sharing entirely')}
          message={t('{name} loses access to everything shared with them in this organisation, and their account here is removed.', {
            name: stopping.name,
          })}
          confirmLabel={t('Stop sharing')}
          isDestructive
          onCancel={() => setStopping(null)}
          onConfirm={() => {
            const user = stopping.id;
            setStopping(null);
            void act(async () => {
              await removeStorageUser(organizationId, user);
              await Promise.all([loadGrants(), loadMembers()]);
            });
          }}
        />
      ) : null}
    </BaseDialog>
  );
}
