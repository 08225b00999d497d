/** The dialog that creates or edits a backup plan. */
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import {
  Accordion,
  AccordionDetails,
  AccordionSummary,
  Alert,
  Box,
  Button,
  Checkbox,
  FormControlLabel,
  MenuItem,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useMemo, useRef, useState } from 'react';
import { syncJobsApi } from '../../ipc/api';
import type { Connection, ConnectionType, JobSpec, Place, SyncJob, Target } from '../../ipc/backupRecords';
import { useT } from '../../i18n/translate';
import { dataKindHint, dataKindLabel, sourceLabel } from '../../common/backup/labels';
import { useCollectorStore } from '../../common/backup/collectors';
import { BaseDialog, useDiscardQuestion } from '../../common/dialogs';
import { MONO_FONT } from '../../common/theme';
import { useProfileStore } from '../../common/stores/profiles';
import { ConnectionEditor } from '../connections/ConnectionEditor';
import { useDialogCall } from '../useDialogCall';
import { DestinationCard } from './DestinationCard';
import {
  addedTarget,
  changeSource,
  choiceOf,
  cleanSpec,
  hasEncryptedTarget,
  includeApplies,
  isFolderSource,
  MAX_TARGETS,
  newSource,
  newSpec,
  planProblem,
  sourceSecretToSend,
  targetProblem,
  type SourceChoice,
} from './editorRules';
import { DatabaseForm, FilesSourceForm, ImageForm, isWindows, SourcePicker } from './SourceForms';

export interface PlanEditorProps {
  open: boolean;
  /** The plan to edit; none for a new plan. */
  plan: SyncJob | null;
  /** A new plan with presets. */
  initialSpec?: JobSpec | null;
  connections: Connection[];
  onClose(): void;
  onSaved(plan: SyncJob): void;
  onConnectionAdded?(connection: Connection): void;
}

interface ConnectionRequest {
  types: ConnectionType[];
  select(connection: Connection): void;
}

export function PlanEditor(props: PlanEditorProps) {
  const { open, plan, initialSpec } = props;
  const t = useT();
  const activeProfileId = useProfileStore((s) => s.activeProfileId);
  const [spec, setSpec] = useState<JobSpec>(() => plan?.spec ?? initialSpec ?? newSpec(activeProfileId));
  const [startSpec, setStartSpec] = useState<JobSpec>(spec);
  const [connections, setConnections] = useState<Connection[]>(props.connections);
  const [secret, setSecret] = useState('');
  const [include, setInclude] = useState('');
  const [exclude, setExclude] = useState('');
  const [expanded, setExpanded] = useState<number | null>(null);
  const [picking, setPicking] = useState(true);
  const [choice, setChoice] = useState<SourceChoice | null>(null);
  const { busy: saving, error, run, reset } = useDialogCall();
  const [more, setMore] = useState(false);
  const [connectionRequest, setConnectionRequest] = useState<ConnectionRequest | null>(null);
  const nameField = useRef<HTMLInputElement>(null);
  const sourceBox = useRef<HTMLDivElement>(null);
  const targetsBox = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const start = plan?.spec ?? initialSpec ?? newSpec(useProfileStore.getState().activeProfileId);
    setSpec(start);
    setStartSpec(start);
    setConnections(props.connections);
    setSecret('');
    setInclude(start.include.join('\n'));
    setExclude(start.exclude.join('\n'));
    setExpanded(plan ? null : 0);
    setPicking(!plan);
    setChoice(choiceOf(start.source, props.connections));
    reset();
    setMore(false);
    // The editor starts from what it was opened with; later list changes do not reset what is typed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, plan, initialSpec, reset]);

  // A connection saved just before the editor opened may reach the page after it: offer it as well,
  // keeping those added in the editor and what was typed.
  useEffect(() => {
    if (!open) return;
    setConnections((shown) => [...props.connections, ...shown.filter((c) => !props.connections.some((known) => known.id === c.id))]);
  }, [open, props.connections]);

  const hasSavedSecret = !!plan?.has_source_secret;
  const problem = useMemo(() => planProblem(spec, { connections, hasSavedSecret, secret }), [spec, connections, hasSavedSecret, secret]);
  const source = spec.source;
  const folder = isFolderSource(source);
  const localSnapshots = source.kind === 'local' && hasEncryptedTarget(spec);

  // Anything typed or picked since the editor opened is asked about before it is thrown away.
  const changed =
    secret !== '' ||
    include !== startSpec.include.join('\n') ||
    exclude !== startSpec.exclude.join('\n') ||
    JSON.stringify(spec) !== JSON.stringify(startSpec);
  const discard = useDiscardQuestion(changed);
  const requestClose = () => {
    if (!saving) discard.leave(props.onClose);
  };

  const pick = (next: SourceChoice) => {
    setChoice(next);
    setSecret('');
    const collectorIds = useCollectorStore.getState().collectors.map((c) => c.id);
    setSpec((old) => changeSource(old, newSource(next, { activeProfileId, connections, collectorIds })));
  };

  const setTarget = (index: number, target: Target) =>
    setSpec((old) => ({ ...old, targets: old.targets.map((existing, i) => (i === index ? target : existing)) }));

  const addConnection = (types: ConnectionType[], select: (connection: Connection) => void) =>
    setConnectionRequest({ types, select });

  const connectionSaved = (saved: Connection) => {
    const added = { ...saved, has_secret: true };
    setConnections((old) => [...old.filter((c) => c.id !== added.id), added]);
    connectionRequest?.select(added);
    setConnectionRequest(null);
    props.onConnectionAdded?.(added);
  };

  const goToProblem = () => {
    if (!problem) return;
    const place = problem.place;
    if (place.at === 'name') {
      nameField.current?.focus();
      nameField.current?.scrollIntoView({ block: 'center' });
    } else if (place.at === 'source') sourceBox.current?.scrollIntoView({ block: 'center' });
    else {
      if (place.at === 'target') setExpanded(place.index);
      targetsBox.current?.scrollIntoView({ block: 'start' });
    }
  };

  const save = () => {
    if (problem || saving) return;
    const cleaned = cleanSpec(spec, { include, exclude });
    void run(() => syncJobsApi.saveJob(plan?.id ?? null, cleaned, sourceSecretToSend(source, secret)), props.onSaved);
  };

  const profiles = useProfileStore((s) => s.profiles);
  const sectionTitle = source.kind === 'database' ? t('Database connection') : source.kind === 'image' ? t('Server connection') : t('Folder to back up');

  return (
    <>
      <BaseDialog
        open={open}
        onClose={requestClose}
        closeDisabled={saving}
        maxWidth="md"
        title={plan ? t('Edit {name}', { name: plan.spec.name }) : t('New backup plan')}
        actions={
          <>
            {problem ? (
              <Button color="warning" variant="outlined" onClick={goToProblem} sx={{ mr: 'auto', textAlign: 'left' }}>
                {problem.text}
              </Button>
            ) : null}
            <Button onClick={requestClose} disabled={saving}>
              {t('Cancel')}
            </Button>
            <Button variant="contained" disabled={!!problem || saving} onClick={save}>
              {saving ? t('Saving…') : plan ? t('Save changes') : t('Create plan')}
            </Button>
          </>
        }
      >
        <Stack spacing={2.5}>
          <TextField
            inputRef={nameField}
            label={t('Plan name')}
            placeholder={t('e.g. Accounting database')}
            value={spec.name}
            onChange={(event) => setSpec({ ...spec, name: event.target.value.slice(0, 120) })}
          />
          <Box ref={sourceBox}>
            <Typography variant="subtitle1" sx={{ fontWeight: 600, mb: 1 }}>
              {t('Back up from')}
            </Typography>
            {picking ? (
              <SourcePicker chosen={choice} onPick={pick} />
            ) : (
              <Stack direction="row" spacing={1.5} sx={{ alignItems: 'center' }}>
                <Typography sx={{ flex: 1, wordBreak: 'break-all' }}>{sourceLabel(source, connections, profiles)}</Typography>
                <Button onClick={() => setPicking(true)}>{t('Change source')}</Button>
              </Stack>
            )}
          </Box>
          <Box>
            <Typography variant="subtitle1" sx={{ fontWeight: 600, mb: 1 }}>
              {sectionTitle}
            </Typography>
            {source.kind === 'database' ? (
              <DatabaseForm
                source={source}
                secret={secret}
                hasSavedSecret={hasSavedSecret}
                jobId={plan?.id ?? null}
                onChange={(next) => setSpec({ ...spec, source: next })}
                onSecret={setSecret}
              />
            ) : source.kind === 'image' ? (
              <ImageForm
                source={source}
                secret={secret}
                hasSavedSecret={hasSavedSecret}
                jobId={plan?.id ?? null}
                connections={connections}
                onChange={(next) => setSpec({ ...spec, source: next })}
                onSecret={setSecret}
                onAddConnection={addConnection}
              />
            ) : (
              <FilesSourceForm
                source={source}
                type={choice === 'local' || choice === 'storage' ? null : (choice as ConnectionType | null)}
                connections={connections}
                onChange={(next: Place) => setSpec({ ...spec, source: next })}
                onAddConnection={addConnection}
              />
            )}
          </Box>
          <Box ref={targetsBox}>
            <Typography variant="subtitle1" sx={{ fontWeight: 600 }}>
              {t('Back up to ({count} destination(s))', { count: spec.targets.length })}
            </Typography>
            <Typography variant="body2" color="text.secondary" sx={{ mb: 1 }}>
              {source.kind === 'database'
                ? t(
                    'Each destination runs on its own schedule, with its own way of keeping copies. Every run dumps the databases again, then writes to that destination.',
                  )
                : t(
                    'Each destination runs on its own schedule, with its own way of keeping copies: for example object storage every night and a USB drive every week.',
                  )}
            </Typography>
            <Stack spacing={1}>
              {spec.targets.map((target, index) => (
                <DestinationCard
                  key={index}
                  index={index}
                  source={source}
                  target={target}
                  expanded={expanded === index}
                  removable={spec.targets.length > 1}
                  problem={targetProblem(source, target, connections)}
                  connections={connections}
                  onExpand={(open) => setExpanded(open ? index : null)}
                  onChange={(next) => setTarget(index, next)}
                  onRemove={() => {
                    setSpec({ ...spec, targets: spec.targets.filter((_, i) => i !== index) });
                    setExpanded(null);
                  }}
                  onAddConnection={addConnection}
                />
              ))}
            </Stack>
            <Button
              sx={{ mt: 1 }}
              disabled={spec.targets.length >= MAX_TARGETS}
              onClick={() => {
                setSpec({ ...spec, targets: [...spec.targets, addedTarget(source)] });
                setExpanded(spec.targets.length);
              }}
            >
              {t('Add destination')}
            </Button>
          </Box>
          <Accordion expanded={more} onChange={(_, value) => setMore(value)} disableGutters variant="outlined">
            <AccordionSummary expandIcon={<ExpandMoreIcon />}>
              <Typography sx={{ fontWeight: 600 }}>{t('More options')}</Typography>
            </AccordionSummary>
            <AccordionDetails>
              <Stack spacing={2}>
                {folder ? (
                  <>
                    <TextField
                      select
                      label={t('Kind of data')}
                      value={spec.data_kind === 'system_config' ? 'system_config' : 'business_data'}
                      helperText={dataKindHint(spec.data_kind)}
                      onChange={(event) => setSpec({ ...spec, data_kind: event.target.value as JobSpec['data_kind'] })}
                    >
                      {(['business_data', 'system_config'] as const).map((kind) => (
                        <MenuItem key={kind} value={kind}>
                          {dataKindLabel(kind)}
                        </MenuItem>
                      ))}
                    </TextField>
                    <TextField
                      multiline
                      minRows={3}
                      maxRows={6}
                      label={t('Skip these files')}
                      helperText={t('One pattern per line, e.g. *.tmp or cache/**')}
                      value={exclude}
                      onChange={(event) => setExclude(event.target.value)}
                    />
                    <TextField
                      multiline
                      minRows={3}
                      maxRows={6}
                      label={t('Only these files (optional)')}
                      disabled={!includeApplies(spec)}
                      helperText={localSnapshots ? t('Encrypted backups take the whole folder.') : t('Empty means all files. Skipped files win.')}
                      value={include}
                      onChange={(event) => setInclude(event.target.value)}
                    />
                  </>
                ) : null}
                <TextField
                  label={t('Command to run first (optional)')}
                  placeholder={isWindows() ? 'net stop "My App"' : 'systemctl stop myapp'}
                  helperText={t('Runs in the system shell before each run, such as stopping an application. If it fails, the run stops.')}
                  value={spec.before_command}
                  onChange={(event) => setSpec({ ...spec, before_command: event.target.value.replace(/[\r\n]+/g, ' ').slice(0, 4096) })}
                  slotProps={{ htmlInput: { style: { fontFamily: MONO_FONT } } }}
                />
                {isWindows() && localSnapshots ? (
                  <FormControlLabel
                    control={<Checkbox checked={spec.use_vss} onChange={(event) => setSpec({ ...spec, use_vss: event.target.checked })} />}
                    label={
                      <Box>
                        <Typography>{t('Back up open and locked files (Volume Shadow Copy)')}</Typography>
                        <Typography variant="body2" color="text.secondary">
                          {t('Needs Ambervault to run as administrator.')}
                        </Typography>
                      </Box>
                    }
                  />
                ) : null}
                {folder ? (
                  <Box>
                    <Typography variant="subtitle2">{t('Ransomware guard')}</Typography>
                    <Typography variant="body2" color="text.secondary" sx={{ mb: 1.5 }}>
                      {t(
                        'Every run is checked before anything is written. It stops and waits for you when too many files would be replaced or deleted, when files named like ransom notes or with ransomware extensions appear, when sampled files no longer look like their type (encrypted), or when the source size changes suddenly. The guard cannot be turned off.',
                      )}
                    </Typography>
                    <Stack direction="row" spacing={1.5}>
                      <TextField
                        size="small"
                        label={t('Stop above (% of files)')}
                        value={spec.guard.max_changed_percent}
                        onChange={(event) => {
                          const value = Number(event.target.value);
                          const percent = Number.isInteger(value) && value >= 1 && value <= 100 ? value : 1;
                          setSpec({ ...spec, guard: { ...spec.guard, max_changed_percent: percent } });
                        }}
                      />
                      <TextField
                        size="small"
                        label={t('Stop above (files)')}
                        value={spec.guard.max_changed_files}
                        onChange={(event) => {
                          const value = Number(event.target.value);
                          const files = Number.isInteger(value) && value >= 1 && value <= 1_000_000 ? value : 1;
                          setSpec({ ...spec, guard: { ...spec.guard, max_changed_files: files } });
                        }}
                      />
                    </Stack>
                  </Box>
                ) : null}
              </Stack>
            </AccordionDetails>
          </Accordion>
          <Typography variant="body2" color="text.secondary">
            {t(
              'Scheduled runs need Ambervault running (it starts with the computer and stays in the tray). A run missed while the computer was off or asleep starts when it is back on. You can also run any plan by hand, here or from the tray menu.',
            )}
          </Typography>
          {error ? <Alert severity="error">{error}</Alert> : null}
        </Stack>
      </BaseDialog>
      {connectionRequest ? (
        <ConnectionEditor
          open
          connection={null}
          allowedTypes={connectionRequest.types}
          initialType={connectionRequest.types[0]}
          onClose={() => setConnectionRequest(null)}
          onSaved={connectionSaved}
        />
      ) : null}
      {discard.question}
    </>
  );
}

export default PlanEditor;
