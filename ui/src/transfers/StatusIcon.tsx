import CancelIcon from '@mui/icons-material/Cancel';
import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import DownloadIcon from '@mui/icons-material/Download';
import ErrorIcon from '@mui/icons-material/Error';
import ScheduleIcon from '@mui/icons-material/Schedule';
import UploadIcon from '@mui/icons-material/Upload';
import type { TransferJob } from '../ipc/records';
import { isFailed } from '../common/transferStatus';

export function StatusIcon({ job }: { job: TransferJob }) {
  if (job.status === 'Completed') return <CheckCircleIcon fontSize="small" color="success" />;
  if (isFailed(job.status)) return <ErrorIcon fontSize="small" color="error" />;
  if (job.status === 'Cancelled') return <CancelIcon fontSize="small" color="disabled" />;
  if (job.status === 'InProgress')
    return job.transfer_type === 'Upload' ? <UploadIcon fontSize="small" color="primary" /> : <DownloadIcon fontSize="small" color="primary" />;
  return <ScheduleIcon fontSize="small" color="action" />;
}
