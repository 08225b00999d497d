/** The backup plan editor, which the folder-sync dialog opens with a plan made from its choice. */
import type { FolderPlanEditorProps } from '../common/backup/folderPlan';
import { createSlot } from '../common/slot';

export const folderPlanEditorSlot = createSlot<FolderPlanEditorProps>('FolderPlanEditor');
