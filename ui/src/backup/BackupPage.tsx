/** The backup and recovery page: plans, runs, restores, connections, history and central reports. */
import { Alert, Box, Button, Paper, Stack, Tab, Tabs, Typography } from '@mui/material';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { syncJobsApi } from '../ipc/api';
import type {
  BackupSettings,
  Connection,
  EngineStatus,
  JobSpec,
  Repository,
  RunRecord,
  SyncJob,
  SyncProgress,
  Target,
} from '../ipc/backupRecords';
import { isDesktopApp } from '../ipc/client';
import { SYNC_CHANGED_EVENT, SYNC_PROGRESS_EVENT } from '../ipc/commands';
import { errorText, listen } from '../ipc/host';
import type { BucketProtection } from '../ipc/records';
import { useT } from '../i18n/translate';
import { useCollectorStore } from '../common/backup/collectors';
import { useNowSeconds } from '../common/useNow';
import { BusyLine } from '../common/BusyLine';
import { ConfirmDialog } from '../common/dialogs';
import { GuideButton } from '../common/GuideButton';
import { toast } from '../common/toasts';
import { ConnectionEditor } from './connections/ConnectionEditor';
import { ConnectionsTab } from './ConnectionsTab';
import { PlanEditor } from './editor/PlanEditor';
import { HistoryTab } from './HistoryTab';
import { storageDestinations } from './pageRules';
import { RunProgress } from './parts';
import { PlanCard, ThreeTwoOneTable, type PlanActions } from './PlansTab';
import { ReportsTab } from './ReportsTab';
import { EncryptedRestoreDialog, KeyImportDialog, RestoreTab, saveKeyFile, StorageRestoreDialog } from './RestoreTab';
import { ReviewDialog } from './ReviewDialog';

type TabName = 'plans' | 'restore' | 'reports' | 'connections' | 'history';

interface PageData {
  plans: SyncJob[];
  connections: Connection[];
  history: RunRecord[];
  repositories: Repository[];
  settings: BackupSettings;
}

type Deleting =
  | { kind: 'plan'; id: string; name: string }
  | { kind: 'connection'; id: string; name: string }
  | { kind: 'repository'; id: string; name: string; keyUnsaved: boolean };

type EditorState = { plan: SyncJob | null; spec: JobSpec | null } | null;

export function BackupPage() {
  const t = useT();
  const [data, setData] = useState<PageData | null>(null);
  const [pageError, setPageError] = useState<string | null>(null);
  const [engine, setEngine] = useState<EngineStatus | null>(null);
  const [progress, setProgress] = useState<ReadonlyMap<string, SyncProgress>>(new Map());
  const [protection, setProtection] = useState<ReadonlyMap<string, BucketProtection | null>>(new Map());
  const [tab, setTab] = useState<TabName>('plans');
  const [historyFilter, setHistoryFilter] = useState<string | null>(null);
  const [editor, setEditor] = useState<EditorState>(null);
  const [connectionEditor, setConnectionEditor] = useState<{ connection: Connection | null } | null>(null);
  const [review, setReview] = useState<{ planId: string; targetId: string } | null>(null);
  const [storageRestore, setStorageRestore] = useState(false);
  const [encryptedRestore, setEncryptedRestore] = useState<{ preset: string | null } | null>(null);
  const [keyImport, setKeyImport] = useState(false);
  const [deleting, setDeleting] = useState<Deleting | null>(null);
  const now = useNowSeconds();
  const [live] = useState(() => ({ open: true, asked: new Set<string>() }));

  const reload = useCallback(async () => {
    try {
      const [plans, connections, history, repositories, settings] = await Promise.all([
        syncJobsApi.listJobs(),
        syncJobsApi.listConnections(),
        syncJobsApi.listHistory(null),
        syncJobsApi.listRepositories(),
        syncJobsApi.getSettings(),
      ]);
      if (!live.open) return;
      setData({ plans, connections, history, repositories, settings });
      void useCollectorStore.getState().load();
      setPageError(null);
    } catch (failure) {
      if (live.open) setPageError(errorText(failure));
    }
  }, [live]);

  useEffect(() => {
    live.open = true;
    const first = window.setTimeout(() => void reload(), 0);
    syncJobsApi
      .engineStatus()
      .then((status) => {
        if (live.open) setEngine(status);
      })
      .catch(() => undefined);
    const stops: Array<() => void> = [];
    if (isDesktopApp()) {
      stops.push(listen(SYNC_CHANGED_EVENT, () => live.open && void reload()));
      stops.push(
        listen<SyncProgress>(SYNC_PROGRESS_EVENT, (payload) => {
          if (!live.open || !payload?.run_id) return;
          setProgress((old) => new Map(old).set(payload.run_id, payload));
        }),
      );
    }
    return () => {
      live.open = false;
      window.clearTimeout(first);
      for (const stop of stops) stop();
    };
  }, [reload, live]);

  const plans = useMemo(() => data?.plans ?? [], [data]);
  useEffect(() => {
    for (const { key, profileId, bucket } of storageDestinations(plans)) {
      if (live.asked.has(key)) continue;
      live.asked.add(key);
      syncJobsApi
        .bucketProtection(profileId, bucket)
        .then((reply) => live.open && setProtection((old) => new Map(old).set(key, reply)))
        .catch(() => live.open && setProtection((old) => new Map(old).set(key, null)));
    }
  }, [plans, live]);

  const act = useCallback(
    async (work: () => Promise<unknown>, success: string | null) => {
      try {
        await work();
        if (success) toast.success(success);
        void reload();
      } catch (failure) {
        toast.error(errorText(failure));
      }
    },
    [reload],
  );

  const actions: PlanActions = {
    run: (plan, targetId) => void act(() => syncJobsApi.runJob(plan.id, targetId), t('{name}: started', { name: plan.spec.name })),
    cancel: (id) => void act(() => syncJobsApi.cancelRun(id), null),
    toggle: (plan) => void act(() => syncJobsApi.setJobEnabled(plan.id, !plan.enabled), null),
    edit: (plan) => setEditor({ plan, spec: null }),
    history: (plan) => {
      setHistoryFilter(plan.id);
      setTab('history');
    },
    remove: (plan) => setDeleting({ kind: 'plan', id: plan.id, name: plan.spec.name }),
    review: (plan, target: Target) => setReview({ planId: plan.id, targetId: target.id }),
    saveKey: (repository) => void saveKeyFile(repository, t).then((saved) => saved && void reload()),
  };

  const confirmDelete = () => {
    if (!deleting) return;
    const { kind, id } = deleting;
    setDeleting(null);
    const work =
      kind === 'plan'
        ? () => syncJobsApi.deleteJob(id)
        : kind === 'connection'
          ? () => syncJobsApi.deleteConnection(id)
          : () => syncJobsApi.forgetRepository(id);
    void act(work, t('Deleted'));
  };

  const connections = data?.connections ?? [];
  const repositories = data?.repositories ?? [];
  const standalone = (data?.history ?? []).filter((run) => run.status === 'running' && run.job_id === null);
  const hasTargets = plans.some((plan) => plan.spec.targets.length > 0);
  const encryptedMissing = engine && !engine.encrypted_available && plans.some((p) => p.spec.targets.some((x) => x.engine === 'encrypted'));
  const reviewPlan = review ? plans.find((p) => p.id === review.planId) : undefined;
  const reviewTarget = reviewPlan?.spec.targets.find((x) => x.id === review?.targetId);
  const restoreStarted = () => {
    setStorageRestore(false);
    setEncryptedRestore(null);
    // A plan filter left from earlier would hide the restore that the toast points to.
    setHistoryFilter(null);
    toast.success(t('Restore started. Follow it here and in History.'));
    void reload();
  };

  const deleteTexts = deleting
    ? deleting.kind === 'plan'
      ? {
          title: t('Delete this plan?'),
          text: t('Delete {name} and its schedule? No files are deleted, here or in object storage.', { name: deleting.name }),
          button: t('Delete'),
        }
      : deleting.kind === 'connection'
        ? {
            title: t('Delete this connection?'),
            text: t('Delete {name} and its saved password or sign-in? No files are deleted.', { name: deleting.name }),
            button: t('Delete'),
          }
        : {
            title: t('Remove this encrypted backup from this computer?'),
            text: [
              t('{name} stays in object storage, but its key is removed from this computer. To open it again you need its key file.', {
                name: deleting.name,
              }),
              deleting.keyUnsaved
                ? t('Its key was never saved to a key file: once it is removed, nobody can open this backup again. Save the key file first.')
                : '',
            ]
              .filter(Boolean)
              .join(' '),
            button: t('Remove'),
          }
    : null;

  return (
    <Box data-component="BackupPage" sx={{ p: 3, maxWidth: 1200, mx: 'auto' }}>
      <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }} data-subcomponent="BackupHeader">
        <Typography variant="h5" sx={{ fontWeight: 700, flex: 1 }}>
          {t('Backup & recovery')}
          <GuideButton section="backup-overview" sx={{ ml: 1 }} />
        </Typography>
        <Button data-subcomponent="RestoreButton" onClick={() => setTab('restore')}>
          {t('Restore')}
        </Button>
        <Button variant="contained" data-subcomponent="NewPlanButton" onClick={() => setEditor({ plan: null, spec: null })}>
          {t('New plan')}
        </Button>
      </Stack>
      <Typography color="text.secondary" sx={{ mt: 1, mb: 2 }} data-subcomponent="BackupIntro">
        {t(
          'Backup plans keep copies of each kind of data in object storage and elsewhere, as files or as encrypted snapshots, on a schedule, with the ransomware guard in front of every run.',
        )}
      </Typography>
      <Stack spacing={1} sx={{ mb: 2 }}>
        {engine && !engine.available ? <Alert severity="error">{engine.error || t('The sync engine is not available.')}</Alert> : null}
        {encryptedMissing ? (
          <Alert severity="error">{t('The engine of encrypted backups is missing from this installation. Reinstall Ambervault.')}</Alert>
        ) : null}
        {pageError ? <Alert severity="error">{pageError}</Alert> : null}
      </Stack>
      <Tabs value={tab} onChange={(_, value: TabName) => setTab(value)} sx={{ mb: 2 }} variant="scrollable">
        <Tab value="plans" label={data ? t('Plans ({count})', { count: plans.length }) : t('Plans')} />
        <Tab value="restore" label={t('Restore')} />
        <Tab value="reports" label={t('Central reports')} />
        <Tab value="connections" label={t('Connections ({count})', { count: connections.length })} />
        <Tab value="history" label={t('History')} />
      </Tabs>
      {standalone.length ? (
        <Stack spacing={1} sx={{ mb: 2 }}>
          {standalone.map((run) => (
            <Paper key={run.id} variant="outlined" sx={{ p: 1.5 }} data-standalone={run.id}>
              <Stack direction="row" sx={{ alignItems: 'center' }}>
                <Typography sx={{ flex: 1, wordBreak: 'break-word' }}>{run.name}</Typography>
                <Button size="small" onClick={() => void act(() => syncJobsApi.cancelRun(run.id), null)}>
                  {t('Cancel')}
                </Button>
              </Stack>
              <RunProgress progress={progress.get(run.id)} message={run.message} />
            </Paper>
          ))}
        </Stack>
      ) : null}
      {tab === 'plans' ? (
        <Box>
          {hasTargets ? <ThreeTwoOneTable plans={plans} connections={connections} protection={protection} now={now} /> : null}
          {!data && !pageError ? <BusyLine text={t('Loading…')} /> : null}
          {data && plans.length === 0 ? (
            <Paper variant="outlined" sx={{ p: 3, textAlign: 'center' }}>
              <Typography sx={{ fontWeight: 700 }}>{t('No backup plans yet')}</Typography>
              <Typography color="text.secondary" sx={{ mb: 2 }}>
                {t('Start with a plan that backs up an important folder to object storage every night.')}
              </Typography>
              <Button variant="contained" onClick={() => setEditor({ plan: null, spec: null })}>
                {t('New plan')}
              </Button>
            </Paper>
          ) : null}
          <Stack spacing={2}>
            {plans.map((plan) => (
              <PlanCard
                key={plan.id}
                plan={plan}
                history={data?.history ?? []}
                connections={connections}
                repositories={repositories}
                progress={progress}
                now={now}
                actions={actions}
              />
            ))}
          </Stack>
        </Box>
      ) : null}
      {tab === 'restore' ? (
        <RestoreTab
          repositories={repositories}
          connections={connections}
          now={now}
          onStorageRestore={() => setStorageRestore(true)}
          onEncryptedRestore={(preset) => setEncryptedRestore({ preset })}
          onImport={() => setKeyImport(true)}
          onSaveKey={actions.saveKey}
          onForget={(repository) =>
            setDeleting({
              kind: 'repository',
              id: repository.id,
              name: repository.name,
              // The key on this computer is the only copy: removing it loses the backup.
              keyUnsaved: Boolean(repository.has_key) && !repository.key_saved_at,
            })
          }
        />
      ) : null}
      {tab === 'reports' ? (
        <ReportsTab
          settings={data?.settings ?? null}
          now={now}
          onSaved={(reporting) => {
            setData((old) => (old ? { ...old, settings: { ...old.settings, reporting } } : old));
            void reload();
          }}
        />
      ) : null}
      {tab === 'connections' ? (
        <ConnectionsTab
          connections={connections}
          onAdd={() => setConnectionEditor({ connection: null })}
          onEdit={(connection) => setConnectionEditor({ connection })}
          onDelete={(connection) => setDeleting({ kind: 'connection', id: connection.id, name: connection.name })}
        />
      ) : null}
      {tab === 'history' ? (
        <HistoryTab
          history={data?.history ?? []}
          plans={plans}
          connections={connections}
          filter={historyFilter}
          onClearFilter={() => setHistoryFilter(null)}
        />
      ) : null}

      <PlanEditor
        open={!!editor}
        plan={editor?.plan ?? null}
        initialSpec={editor?.spec ?? null}
        connections={connections}
        onClose={() => setEditor(null)}
        onConnectionAdded={() => void reload()}
        onSaved={(saved) => {
          setEditor(null);
          toast.success(t('{name} saved', { name: saved.spec.name }));
          setTab('plans');
          void reload();
        }}
      />
      {connectionEditor ? (
        <ConnectionEditor
          open
          connection={connectionEditor.connection}
          onClose={() => setConnectionEditor(null)}
          onSaved={(saved) => {
            setConnectionEditor(null);
            toast.success(t('{name} saved', { name: saved.name }));
            void reload();
          }}
        />
      ) : null}
      <ReviewDialog
        plan={reviewPlan ?? null}
        target={reviewTarget ?? null}
        onClose={() => setReview(null)}
        onApproved={() => {
          setReview(null);
          toast.success(t('Continuing the run'));
          void reload();
        }}
      />
      <StorageRestoreDialog open={storageRestore} connections={connections} onClose={() => setStorageRestore(false)} onStarted={restoreStarted} />
      <EncryptedRestoreDialog
        open={!!encryptedRestore}
        presetId={encryptedRestore?.preset ?? null}
        repositories={repositories}
        connections={connections}
        onClose={() => setEncryptedRestore(null)}
        onStarted={restoreStarted}
      />
      <KeyImportDialog
        open={keyImport}
        connections={connections}
        onClose={() => setKeyImport(false)}
        onImported={(repository) => {
          setKeyImport(false);
          toast.success(t('{name} can now be restored on this computer', { name: repository.name }));
          void reload();
        }}
      />
      <ConfirmDialog
        open={!!deleteTexts}
        title={deleteTexts?.title ?? ''}
        message={deleteTexts?.text ?? ''}
        confirmLabel={deleteTexts?.button}
        cancelLabel={t('Keep')}
        isDestructive
        onCancel={() => setDeleting(null)}
        onConfirm={confirmDelete}
      />
    </Box>
  );
}
