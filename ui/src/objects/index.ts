/**
 * What the storage browser and the other pages open: the preview and editor, the object dialogs,
 * the URL import editor, the folder-sync and cross-profile copy dialogs, and the object kind rules.
 */
export { ObjectPreviewDialog, type ObjectPreviewDialogProps } from './ObjectPreviewDialog';
export type { PreviewNavigation } from './previewTypes';
export { PropertiesDialog, type PropertiesDialogProps } from './PropertiesDialog';
export { PermissionsDialog, type PermissionsDialogProps } from './PermissionsDialog';
export { VersionHistoryDialog, type VersionHistoryDialogProps } from './VersionHistoryDialog';
export { PresignedUrlDialog, type PresignedUrlDialogProps } from './PresignedUrlDialog';
export { PublicUrlsDialog, type PublicUrlsDialogProps } from './PublicUrlsDialog';
export { UrlImportEditor, type UrlImportEditorProps } from '../urlImport/UrlImportEditor';
export { FolderSyncDialog, type FolderSyncDialogProps } from '../sync/FolderSyncDialog';
export { CrossProfileCopyDialog, type CrossProfileCopyDialogProps } from '../sync/CrossProfileCopyDialog';
export { preloadCodeEditor } from '../common/editor/loadEditor';
export {
  canObjectBeEdited,
  canObjectBePreviewed,
  getEditorLanguage,
  getObjectExtension,
  getObjectKind,
  getObjectName,
  type ObjectKind,
} from '../common/objectKinds';
