/** The plan editor opened from the folder-sync dialog, with a plan made from the chosen folder and bucket. */
import { useMemo } from 'react';
import type { JobSpec } from '../../ipc/backupRecords';
import { t } from '../../i18n/translate';
import type { FolderPlanEditorProps, FolderPlanPreset } from '../../common/backup/folderPlan';
import { newSpec } from './editorRules';
import { PlanEditor } from './PlanEditor';

export function folderPlanSpec(preset: FolderPlanPreset): JobSpec {
  const spec = newSpec(preset.profileId);
  const name = preset.localPath.split(/[/\\]/).filter(Boolean).pop() ?? t('Folder');
  const [first] = spec.targets;
  return {
    ...spec,
    name: t('{name} backup', { name }),
    source: { kind: 'local', path: preset.localPath },
    include: preset.include,
    exclude: preset.exclude,
    targets: first
      ? [
          {
            ...first,
            destination: { kind: 'storage', profile_id: preset.profileId, bucket: preset.bucket, prefix: preset.prefix },
            dated_folders: false,
            encrypt_files: false,
            skip_existing: preset.skipExisting,
          },
        ]
      : [],
  };
}

export default function FolderPlanEditor({ preset, connections, onClose, onSaved }: FolderPlanEditorProps) {
  const spec = useMemo(() => folderPlanSpec(preset), [preset]);
  return <PlanEditor open plan={null} initialSpec={spec} connections={connections} onClose={onClose} onSaved={onSaved} />;
}
