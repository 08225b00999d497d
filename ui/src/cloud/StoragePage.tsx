/** "/storage": the buckets of the current project. */
import AddIcon from '@mui/icons-material/Add';
import DeleteOutlineIcon from '@mui/icons-material/DeleteOutlineOutlined';
import RefreshIcon from '@mui/icons-material/Refresh';
import ShareIcon from '@mui/icons-material/Share';
import { Alert, Box, Button, Chip, IconButton, Skeleton, TableCell, TableRow, Tooltip, Typography } from '@mui/material';
import { useState } from 'react';
import { useNavigate } from 'react-router';
import type { Bucket } from '../common/cloudAccount/cloudApi';
import { organizationName, useAmbrelStore, type ProjectEntry } from '../common/cloudAccount/store';
import { formatSize } from '../common/format';
import { HeadedTable } from '../common/HeadedTable';
import { counted, localeTag, useLanguage, useT } from '../i18n/translate';
import { CreateBucketDialog, DeleteBucketDialog } from './BucketDialogs';
import { useAmbrelBuckets } from './bucketCache';
import { matchesFilter, useAmbrelFilter } from './filter';
import { AmbrelPageGate, Notice, PageHeader, shortDate } from './parts';
import { ambrelMessage, browsePath, canOnType, sharedInside } from './rules';
import { ShareDialog, type SharePlace } from './ShareDialog';

export function StoragePage() {
  return <AmbrelPageGate>{(entry) => <Storage entry={entry} />}</AmbrelPageGate>;
}

function Storage({ entry }: { entry: ProjectEntry }) {
  const t = useT();
  const language = useLanguage();
  const navigate = useNavigate();
  const claims = useAmbrelStore((s) => s.claims);
  const filter = useAmbrelFilter((s) => s.text);
  const project = entry.project.id;
  const { buckets, loading, error, refresh } = useAmbrelBuckets(project);
  const [creating, setCreating] = useState(false);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [sharing, setSharing] = useState<SharePlace | null>(null);
  const [highlight, setHighlight] = useState<string | null>(null);
  const admin = entry.standing === 'admin';
  const mayCreate = canOnType(entry.access, 'bucket', 'create');
  const mayDelete = admin || canOnType(entry.access, 'bucket', 'delete');
  const organization = organizationName(claims);
  const shown = buckets.filter((bucket) => matchesFilter(filter, bucket.name));
  const digits = new Intl.NumberFormat(localeTag(language));

  const createButton = (label: string) => (
    <Button variant="contained" startIcon={<AddIcon />} onClick={() => setCreating(true)}>
      {label}
    </Button>
  );

  const row = (bucket: Bucket) => {
    const partly = !admin && sharedInside(entry.access?.rules, bucket.name);
    return (
      <TableRow
        key={bucket.name}
        hover
        selected={bucket.name === highlight}
        sx={{ cursor: 'pointer' }}
        onClick={() => void navigate(browsePath(project, bucket.name))}
      >
        <TableCell>
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
            <Typography variant="body2" sx={{ fontWeight: 600 }}>
              {bucket.name}
            </Typography>
            {partly ? <Chip size="small" color="info" variant="outlined" label={t('Shared with you')} /> : null}
          </Box>
        </TableCell>
        <TableCell align="right" sx={{ whiteSpace: 'nowrap' }}>
          {partly || bucket.objects === undefined ? '—' : digits.format(bucket.objects)}</TableCell>
        <TableCell align="right" sx={{ whiteSpace: 'nowrap' }}>
          {partly || bucket.sizeBytes === undefined ? '—' : formatSize(bucket.sizeBytes)}</TableCell>
        <TableCell>{bucket.createdAt && Number.isFinite(Date.parse(bucket.createdAt)) ? shortDate(Date.parse(bucket.createdAt)) : '—'}</TableCell>
        <TableCell align="right" onClick={(event) => event.stopPropagation()}>
          {admin ? (
            <Button size="small" startIcon={<ShareIcon fontSize="small" />} onClick={() => setSharing({ bucket: bucket.name, path: '' })}>
              {t('Share')}
            </Button>
          ) : null}
          {mayDelete ? (
            <Tooltip title={t('Delete this bucket')}>
              <IconButton size="small" aria-label={t('Delete bucket {name}', { name: bucket.name })} onClick={() => setDeleting(bucket.name)}>
                <DeleteOutlineIcon fontSize="small" />
              </IconButton>
            </Tooltip>
          ) : null}
        </TableCell>
      </TableRow>
    );
  };

  let body;
  if (error && buckets.length === 0)
    body = (
      <Notice
        title={ambrelMessage(error)}
        action={
          <Button variant="outlined" onClick={() => void refresh()}>
            {t('Try again')}
          </Button>
        }
      />
    );
  else if (!loading && buckets.length === 0)
    body = (
      <Notice
        title={mayCreate ? t('No buckets yet') : t('No storage shared with you yet')}
        action={mayCreate ? createButton(t('Create the first bucket')) : undefined}
      />
    );
  else if (!loading && shown.length === 0) body = <Notice title={t('Nothing matches the filter.')} />;
  else
    body = (
      <HeadedTable
        framed
        label={t('Storage')}
        columns={[
          t('Name'),
          { title: t('Files'), align: 'right' },
          { title: t('Size'), align: 'right' },
          t('Created'),
          { title: t('Actions'), align: 'right' },
        ]}
      >
        {loading && buckets.length === 0
          ? [0, 1, 2].map((index) => (
              <TableRow key={index}>
                <TableCell colSpan={5}>
                  <Skeleton />
                </TableCell>
              </TableRow>
            ))
          : shown.map(row)}
      </HeadedTable>
    );

  return (
    <Box data-component="Storage" sx={{ p: 3 }}>
      <PageHeader
        eyebrow={[organization, admin ? t('Admin') : t('Member')].filter(Boolean).join(' · ')}
        title={t('Storage')}
        text={
          admin
            ? t('All storage of the project. Share a bucket, or a folder inside it, to give members access.')
            : t('The storage you can see. Open one to see the folders and files shared with you.')
        }
        actions={
          <>
            {mayCreate ? createButton(t('Create a bucket')) : null}
            <Button variant="outlined" startIcon={<RefreshIcon />} onClick={() => void refresh()}>
              {t('Refresh')}
            </Button>
          </>
        }
      />
      <Box sx={{ display: 'flex', alignItems: 'baseline', gap: 2, mb: 1 }}>
        <Typography variant="subtitle2">
          {t(counted(buckets.length, '1 bucket', '{count} buckets'), { count: buckets.length })}
        </Typography>
        {admin ? (
          <Typography variant="body2" color="text.secondary">
            {t('Change bucket settings and access keys in Amberdesk.')}
          </Typography>
        ) : null}
      </Box>
      {error && buckets.length > 0 ? (
        <Alert severity="error" sx={{ mb: 1 }}>
          {ambrelMessage(error)}
        </Alert>
      ) : null}
      {body}
      {creating ? (
        <CreateBucketDialog
          project={project}
          organization={organization}
          onClose={() => setCreating(false)}
          onCreated={(name) => {
            setHighlight(name);
            void refresh();
          }}
        />
      ) : null}
      {deleting ? (
        <DeleteBucketDialog project={project} bucket={deleting} onClose={() => setDeleting(null)} onDeleted={() => void refresh()} />
      ) : null}
      {sharing ? <ShareDialog project={project} place={sharing} onClose={() => setSharing(null)} /> : null}
    </Box>
  );
}
