import EditIcon from '@mui/icons-material/EditOutlined';
import { IconButton, Tooltip } from '@mui/material';
import { useState } from 'react';
import { useT } from '../i18n/translate';
import type { TransferJob } from '../ipc/records';
import { UrlImportEditor } from './UrlImportEditor';

/** For a finished, not completed URL import: a new source URL for the same destination. */
export function EditImportSourceButton({ job }: { job: TransferJob }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const limits = job.url_import;
  if (!limits) return null;
  return (
    <>
      <Tooltip title={t('Edit source and retry')}>
        <IconButton size="small" aria-label={t('Edit import source')} onClick={() => setOpen(true)}>
          <EditIcon fontSize="small" />
        </IconButton>
      </Tooltip>
      {open ? (
        <UrlImportEditor
          open
          onClose={() => setOpen(false)}
          bucket={job.bucket}
          region={job.bucket_region}
          prefix=""
          profileId={job.profile_id}
          replace={{ initialPath: job.key, initialLimits: limits }}
        />
      ) : null}
    </>
  );
}
