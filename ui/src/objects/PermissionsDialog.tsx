import { Alert, Button, MenuItem, TableCell, TableRow, TextField, Typography } from '@mui/material';
import { useEffect, useState } from 'react';
import { operationsApi } from '../ipc/api';
import { errorText } from '../ipc/host';
import type { AclGrant, ObjectPermissions } from '../ipc/records';
import { counted, localeTag, msg, useLanguage, useT } from '../i18n/translate';
import { BaseDialog } from '../common/dialogs';
import { HeadedTable } from '../common/HeadedTable';
import { toast } from '../common/toasts';
import { useLatestRequest } from '../common/useLatestRequest';
import { lastPart } from '../common/format';
import { DialogStatus } from '../common/BusyLine';
import type { ObjectDialogProps } from '../common/dialogProps';

export const CANNED_ACLS = [
  { value: 'private', label: msg('Private') },
  { value: 'public-read', label: msg('Public read') },
  { value: 'public-read-write', label: msg('Public read and write') },
  { value: 'authenticated-read', label: msg('Authenticated read') },
  { value: 'bucket-owner-read', label: msg('Bucket owner read') },
  { value: 'bucket-owner-full-control', label: msg('Bucket owner full control') },
  { value: 'aws-exec-read', label: msg('AWS exec read') },
];

export interface PermissionsDialogProps extends ObjectDialogProps {
  isFolder: boolean;
}

function granteeName(grant: AclGrant): string | null {
  return grant.display_name || grant.email_address || grant.uri || grant.id || null;
}

/** The ACL of one object (or of one object under a folder), and a canned ACL to apply. */
export function PermissionsDialog({ open, onClose, bucket, region, objectKey: key, isFolder }: PermissionsDialogProps) {
  const t = useT();
  const language = useLanguage();
  const [permissions, setPermissions] = useState<ObjectPermissions | null>(null);
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [acl, setAcl] = useState('');
  const requests = useLatestRequest();

  const load = () => {
    const id = requests.next();
    setLoading(true);
    setError(null);
    operationsApi.getObjectPermissions(bucket, region, key, isFolder).then(
      (loaded) => {
        if (!requests.isLatest(id)) return;
        setPermissions(loaded);
        setLoading(false);
      },
      (failure: unknown) => {
        if (!requests.isLatest(id)) return;
        setError(errorText(failure));
        setLoading(false);
      },
    );
  };

  useEffect(() => {
    if (!open) return;
    setPermissions(null);
    setAcl('');
    load();
    return requests.stale;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, bucket, region, key, isFolder]);

  const available = permissions?.status === 'available';
  const canSave = available && acl !== '' && !error && !loading && !saving;

  const save = async () => {
    const id = requests.current();
    setSaving(true);
    try {
      const { affected_count: count } = await operationsApi.setObjectPermissions(bucket, region, key, isFolder, acl);
      if (!requests.isLatest(id)) return;
      toast.success(t(counted(count, 'Updated permissions for {count} object.', 'Updated permissions for {count} objects.'), { count }));
      load();
    } catch (failure) {
      if (requests.isLatest(id)) setError(errorText(failure));
    } finally {
      if (requests.isLatest(id)) setSaving(false);
    }
  };

  const targetCount = permissions?.target_count ?? 0;
  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      maxWidth="md"
      title={t('Permissions: {name}', { name: lastPart(key) })}
      actions={
        <>
          <Button onClick={onClose}>{t('Close')}</Button>
          <Button variant="contained" onClick={() => void save()} disabled={!canSave}>
            {saving ? t('Saving...') : t('Save')}
          </Button>
        </>
      }
    >
      <DialogStatus busy={loading && !permissions ? t('Loading permissions...') : null} error={error} />
      {permissions && !available ? (
        <Alert severity={permissions.status === 'unsupported' ? 'warning' : 'error'} sx={{ mb: 1 }}>
          {permissions.message || t('ACL permissions are not available for this object.')}
        </Alert>
      ) : null}
      {permissions ? (
        <>
          {isFolder ? (
            <Alert severity="info" sx={{ mb: 1 }}>
              {t(
                counted(
                  targetCount,
                  'The grants shown are from one object in this folder. Saving applies the selected ACL to {count} object under this folder.',
                  'The grants shown are from one object in this folder. Saving applies the selected ACL to {count} objects under this folder.',
                ),
                { count: targetCount.toLocaleString(localeTag(language)) },
              )}
            </Alert>
          ) : null}
          <Typography sx={{ mb: 1.5 }}>
            <strong>{t('Owner')}:</strong> {permissions.owner_display_name || permissions.owner_id || t('Unknown')}
          </Typography>
          <TextField
            select
            fullWidth
            size="small"
            label={t('New permissions')}
            value={acl}
            onChange={(event) => setAcl(event.target.value)}
            disabled={!available}
            sx={{ mb: 2 }}
          >
            <MenuItem value="" disabled>
              {t('Choose permissions')}
            </MenuItem>
            {CANNED_ACLS.map((choice) => (
              <MenuItem key={choice.value} value={choice.value}>
                {t(choice.label)}
              </MenuItem>
            ))}
          </TextField>
          {available ? (
            permissions.grants.length ? (
              <HeadedTable columns={[t('Grantee'), t('Type'), t('Permission')]}>
                {permissions.grants.map((grant, index) => (
                  <TableRow key={index}>
                    <TableCell sx={{ wordBreak: 'break-all' }}>{granteeName(grant) ?? t('Unknown')}</TableCell>
                    <TableCell>{grant.grantee_type || '-'}</TableCell>
                    <TableCell>{grant.permission || '-'}</TableCell>
                  </TableRow>
                ))}
              </HeadedTable>
            ) : (
              <Typography color="text.secondary">{t('No grants found.')}</Typography>
            )
          ) : null}
        </>
      ) : null}
    </BaseDialog>
  );
}
