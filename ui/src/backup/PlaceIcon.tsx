import CloudIcon from '@mui/icons-material/Cloud';
import ComputerIcon from '@mui/icons-material/Computer';
import DnsIcon from '@mui/icons-material/Dns';
import type { Place } from '../ipc/backupRecords';

/** The icon of a place by its kind. */
export function PlaceIcon({ place }: { place: Place }) {
  if (place.kind === 'local') return <ComputerIcon fontSize="small" color="action" />;
  if (place.kind === 'storage') return <CloudIcon fontSize="small" color="action" />;
  return <DnsIcon fontSize="small" color="action" />;
}
