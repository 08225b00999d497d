/** What the folder-sync dialog hands the backup plan editor when it turns its choice into a plan. */
import type { Connection, SyncJob } from '../../ipc/backupRecords';

export interface FolderPlanPreset {
  localPath: string;
  profileId: string;
  bucket: string;
  prefix: string;
  include: string[];
  exclude: string[];
  skipExisting: boolean;
}

export interface FolderPlanEditorProps {
  preset: FolderPlanPreset;
  connections: Connection[];
  onClose(): void;
  onSaved(plan: SyncJob): void;
}
