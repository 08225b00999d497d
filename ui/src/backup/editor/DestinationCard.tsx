/** One destination of the plan editor, collapsed to a line or expanded to its settings. */
import CloseIcon from '@mui/icons-material/Close';
import EditIcon from '@mui/icons-material/Edit';
import {
  Alert,
  Box,
  Button,
  ButtonBase,
  Checkbox,
  Chip,
  FormControlLabel,
  IconButton,
  Paper,
  Radio,
  RadioGroup,
  Stack,
  TextField,
  Tooltip,
  Typography,
} from '@mui/material';
import type { Connection, Place, Retention, Source, Target } from '../../ipc/backupRecords';
import { useT } from '../../i18n/translate';
import { describeSchedule, placeKindLabel, placeLabel, storageLabel } from '../../common/backup/labels';
import { useProfileStore } from '../../common/stores/profiles';
import { PlaceIcon } from '../PlaceIcon';
import { AmbrelFolderPicker, ConnectionFolderPicker, LocalFolderPicker } from './pickers';
import { ScheduleEditor } from './ScheduleEditor';
import { ConnectionChoice, type AddConnection } from './SourceForms';
import {
  applyKeptAs,
  boundedNumber,
  isCloudDrive,
  isFolderSource,
  isReadOnly,
  keptAs,
  keptOptions,
  placeOfKind,
  type KeptAs,
} from './editorRules';

const RETENTION_ORDER: Array<keyof Retention> = ['daily', 'weekly', 'monthly', 'yearly', 'last'];

export function DestinationCard(props: {
  index: number;
  source: Source;
  target: Target;
  expanded: boolean;
  removable: boolean;
  problem: string | null;
  connections: Connection[];
  onExpand(expanded: boolean): void;
  onChange(target: Target): void;
  onRemove(): void;
  onAddConnection: AddConnection;
}) {
  const t = useT();
  const { index, source, target, problem, connections } = props;
  const profiles = useProfileStore((s) => s.profiles);
  const activeProfileId = useProfileStore((s) => s.activeProfileId);
  const place = target.destination;
  const label = `${placeKindLabel(place, connections)} · ${placeLabel(place, connections, profiles) || '—'}`;
  const number = index + 1;
  const encrypted = target.engine === 'encrypted';
  const set = (change: Partial<Target>) => props.onChange({ ...target, ...change });
  const setPlace = (destination: Place) => set({ destination });

  const remove = props.removable ? (
    <Tooltip title={t('Remove destination')}>
      <IconButton size="small" aria-label={t('Remove destination {index}', { index: number })} onClick={props.onRemove}>
        <CloseIcon fontSize="small" />
      </IconButton>
    </Tooltip>
  ) : null;

  if (!props.expanded)
    return (
      <Paper variant="outlined" sx={{ p: 1.5, borderColor: problem ? 'warning.main' : undefined }} data-destination={number}>
        <Stack direction="row" spacing={1.5} sx={{ alignItems: 'center' }}>
          <PlaceIcon place={place} />
          <Box sx={{ flex: 1, minWidth: 0 }}>
            <Typography variant="caption" color="text.secondary">
              {t('Destination {index}', { index: number })}
            </Typography>
            <Typography sx={{ wordBreak: 'break-all' }}>{label}</Typography>
            <Typography variant="body2" color={problem ? 'warning.main' : 'text.secondary'}>
              {problem ?? storageLabel(source, target)}
            </Typography>
          </Box>
          <Chip size="small" label={describeSchedule(target.schedule)} />
          <Tooltip title={t('Edit destination')}>
            <IconButton size="small" aria-label={t('Edit destination {index}', { index: number })} onClick={() => props.onExpand(true)}>
              <EditIcon fontSize="small" />
            </IconButton>
          </Tooltip>
          {remove}
        </Stack>
      </Paper>
    );

  const kindTiles: Array<{ kind: Place['kind']; label: string; sub: string }> = [
    { kind: 'local', label: t('Folder on this computer'), sub: t('Internal, USB or mounted NAS') },
    { kind: 'storage', label: t('Object storage (S3)'), sub: t('Ambrel S3 or another S3 service') },
    { kind: 'connection', label: t('Server'), sub: t('SFTP, SMB, WebDAV, FTPS') },
  ];
  const connection = place.kind === 'connection' ? connections.find((c) => c.id === place.connection_id) : undefined;
  const database = source.kind === 'database';
  const image = source.kind === 'image';
  const folder = isFolderSource(source);
  const options = keptOptions(source, target);
  const optionTexts: Record<KeptAs, { label: string; caption: string }> = {
    encrypted_dumps: {
      label: t('Encrypted backup (recommended)'),
      caption: t(
        'Each run dumps into a new folder named after its time, such as 2026-11-01_020000. The dumps inside are encrypted on this computer (256-bit keys; file names too) with this destination\'s own key. Only Ambervault with the key file can read them.',
      ),
    },
    encrypted: {
      label: database ? t('Encrypted backup, earlier format (no dated folders)') : t('Encrypted snapshots'),
      caption: t(
        'Encrypted on this computer (AES-256), deduplicated and compressed; each run is a snapshot kept by the retention policy. Only Ambervault with the key file can open it.',
      ),
    },
    encrypted_files: {
      label: t('Encrypted files'),
      caption: t(
        'Each file is encrypted on this computer before it is written (256-bit keys; file and folder names too), with this destination\'s own key. Copy, mirror and a dated folder per run work as for plain files. Only Ambervault with the key file can read them; they cannot be previewed or shared from the bucket.',
      ),
    },
    files: database
      ? {
          label: t('Plain dump files'),
          caption: t(
            'Each run writes one file per database, such as ketoan/ketoan-2026-10-21T010000Z.dump, and removes the oldest beyond the number to keep.',
          ),
        }
      : {
          label: t('Files as they are'),
          caption:
            t('Each file is stored as it is: you can browse, preview and share it.') +
            (target.dated_folders ? '' : t(' Old versions are kept by bucket versioning, or for 30 days in the .ambrel-archive folder elsewhere.')),
        },
  };
  const current: KeptAs = database && target.engine === 'files' && target.encrypt_files ? 'encrypted_dumps' : keptAs(target);
  const numberField = (labelText: string, value: number, onValue: (value: number) => void, hint?: string) => (
    <TextField
      size="small"
      label={labelText}
      value={value}
      helperText={hint}
      onChange={(event) => onValue(boundedNumber(event.target.value, 0, 1000, 0))}
      // As wide as its label needs, so that the label is never cut.
      sx={{ width: `max(150px, ${labelText.length}ch)`, maxWidth: '100%' }}
    />
  );

  return (
    <Paper variant="outlined" sx={{ p: 2 }} data-destination={number}>
      <Stack direction="row" sx={{ alignItems: 'center', mb: 1.5 }}>
        <Typography sx={{ fontWeight: 600, flex: 1 }}>{t('Destination {index}', { index: number })}</Typography>
        <Button size="small" aria-label={t('Collapse destination {index}', { index: number })} onClick={() => props.onExpand(false)}>
          {t('Done')}
        </Button>
        {remove}
      </Stack>
      <Stack spacing={2}>
        <Box>
          <Typography variant="subtitle2" sx={{ mb: 0.5 }}>
            {t('Back up to')}
          </Typography>
          <Box sx={{ display: 'grid', gridTemplateColumns: 'repeat(3, 1fr)', gap: 1 }}>
            {kindTiles.map((tile) => (
              <ButtonBase
                key={tile.kind}
                sx={{ borderRadius: 1, textAlign: 'left' }}
                onClick={() => {
                  if (tile.kind !== place.kind) setPlace(placeOfKind(tile.kind, { activeProfileId, connections, encrypted }));
                }}
              >
                <Paper
                  variant="outlined"
                  aria-pressed={place.kind === tile.kind}
                  sx={{ p: 1, width: '100%', borderColor: place.kind === tile.kind ? 'primary.main' : undefined, borderWidth: place.kind === tile.kind ? 2 : 1 }}
                >
                  <Typography sx={{ fontWeight: 600, fontSize: 14 }}>{tile.label}</Typography>
                  <Typography variant="caption" color="text.secondary">
                    {tile.sub}
                  </Typography>
                </Paper>
              </ButtonBase>
            ))}
          </Box>
        </Box>
        {place.kind === 'local' ? (
          <LocalFolderPicker
            path={place.path}
            title={t('Choose the backup folder')}
            hint={t(
              'A USB drive, an external drive or a mounted NAS. When the drive is not connected, the run is skipped rather than written to the system disk. Prefer a drive other than the one holding the data.',
            )}
            onChange={(path) => setPlace({ kind: 'local', path })}
          />
        ) : null}
        {place.kind === 'storage' ? <AmbrelFolderPicker value={place} onChange={(value) => setPlace({ kind: 'storage', ...value })} /> : null}
        {place.kind === 'connection' ? (
          <Stack spacing={1.5}>
            <ConnectionChoice
              label={t('Connection')}
              value={place.connection_id}
              connections={connections}
              types={['sftp', 'smb', 'webdav', 'ftps', 'onedrive', 'google_drive']}
              hint={t('The account only needs write access to this folder.')}
              disabled={(c) => isReadOnly(c) || (encrypted && isCloudDrive(c))}
              onChange={(id) => setPlace({ kind: 'connection', connection_id: id, path: '' })}
              onAdd={() =>
                props.onAddConnection(['sftp', 'smb', 'webdav', 'ftps', 'onedrive', 'google_drive'], (added) =>
                  setPlace({ kind: 'connection', connection_id: added.id, path: '' }),
                )
              }
            />
            {connection ? (
              <ConnectionFolderPicker
                connectionId={connection.id}
                path={place.path}
                sftp={connection.kind.type === 'sftp'}
                onChange={(path) => setPlace({ ...place, path })}
              />
            ) : null}
          </Stack>
        ) : null}
        <Box>
          <Typography variant="subtitle2">{t('How it is kept')}</Typography>
          {image ? (
            <Typography variant="body2">{t('Compressed qcow2 images, with SHA256SUMS, one folder per machine and run.')}</Typography>
          ) : (
            <RadioGroup value={current} onChange={(event) => props.onChange(applyKeptAs(source, target, event.target.value as KeptAs))}>
              {options.map((option) => (
                <FormControlLabel
                  key={option}
                  value={option}
                  control={<Radio />}
                  sx={{ alignItems: 'flex-start', my: 0.5 }}
                  label={
                    <Box>
                      <Typography>{optionTexts[option].label}</Typography>
                      <Typography variant="body2" color="text.secondary">
                        {optionTexts[option].caption}
                      </Typography>
                    </Box>
                  }
                />
              ))}
            </RadioGroup>
          )}
        </Box>
        {encrypted ? (
          <Box>
            <Typography variant="subtitle2" sx={{ mb: 1 }}>
              {t('Snapshots to keep (a snapshot kept by any rule stays)')}
            </Typography>
            <Stack direction="row" spacing={1} sx={{ flexWrap: 'wrap' }} useFlexGap>
              {RETENTION_ORDER.map((key) => {
                const labels: Record<keyof Retention, string> = {
                  daily: t('Daily'),
                  weekly: t('Weekly'),
                  monthly: t('Monthly'),
                  yearly: t('Yearly'),
                  last: t('Latest'),
                };
                return (
                  <Box key={key}>
                    {numberField(labels[key], target.retention[key], (value) => set({ retention: { ...target.retention, [key]: value } }))}
                  </Box>
                );
              })}
            </Stack>
            {database ? (
              <Alert severity="warning" sx={{ mt: 1 }}>
                {t(
                  'This destination keeps the earlier encrypted format, without a folder per run. Choose Encrypted backup to get a dated folder at each run; it needs a new empty folder. What was backed up so far stays restorable under Restore.',
                )}
              </Alert>
            ) : null}
          </Box>
        ) : null}
        {!encrypted && (database || image)
          ? numberField(
              image ? t('Images kept per machine') : target.encrypt_files ? t('Run folders kept') : t('Dumps kept per database'),
              target.keep,
              (keep) => set({ keep }),
              database && target.encrypt_files ? t('Older folders are removed after a complete run.') : undefined,
            )
          : null}
        {!encrypted && folder ? (
          <Box>
            <FormControlLabel
              control={
                <Checkbox
                  checked={target.dated_folders}
                  onChange={(event) =>
                    set({ dated_folders: event.target.checked, skip_existing: false, keep: target.keep < 1 ? 7 : target.keep })
                  }
                />
              }
              label={t('A new dated folder for each run')}
            />
            <Typography variant="body2" color="text.secondary" sx={{ mb: 1 }}>
              {t(
                'Each run writes a full copy into its own folder named after the time, such as 2026-10-27_020000, so nothing written earlier is replaced. A run that changes nothing makes no folder; unchanged files are copied on the server, not uploaded again, where the destination can.',
              )}
            </Typography>
            {target.dated_folders ? (
              numberField(t('Run folders kept'), target.keep, (keep) => set({ keep }), t('Older folders are removed after a complete run.'))
            ) : (
              <>
                <RadioGroup value={target.mode} onChange={(event) => set({ mode: event.target.value as Target['mode'], skip_existing: false })}>
                  <FormControlLabel value="copy" control={<Radio />} label={t('Copy (recommended): add and update, never delete')} />
                  <FormControlLabel value="mirror" control={<Radio />} label={t('Mirror: deletions follow the source')} />
                </RadioGroup>
                {target.mode === 'copy' ? (
                  <FormControlLabel
                    control={<Checkbox checked={target.skip_existing} onChange={(event) => set({ skip_existing: event.target.checked })} />}
                    label={t('Only add files that are missing; never replace existing ones')}
                  />
                ) : null}
              </>
            )}
          </Box>
        ) : null}
        {encrypted || target.encrypt_files ? (
          <Alert severity="info">
            {t(
              'After the first run, save the key file (.ambrelkey) and keep it offline. Without it the backup cannot be restored on another computer, and Ambrel Cloud cannot recover it.',
            )}
          </Alert>
        ) : null}
        <Box>
          <Typography variant="subtitle2" sx={{ mb: 1 }}>
            {t('When this destination runs')}
          </Typography>
          <ScheduleEditor
            schedule={target.schedule}
            bandwidthKib={target.bandwidth_kib}
            onSchedule={(schedule) => set({ schedule })}
            onBandwidth={(bandwidth_kib) => set({ bandwidth_kib })}
          />
        </Box>
        {problem ? <Typography color="warning.main">{problem}</Typography> : null}
      </Stack>
    </Paper>
  );
}
