/** The object dialogs: the preview and editor, properties, permissions, version history and links. */
export { ObjectPreviewDialog, type ObjectPreviewDialogProps } from './ObjectPreviewDialog';
export type { PreviewNavigation } from './previewTypes';
export { PropertiesDialog, type PropertiesDialogProps } from './PropertiesDialog';
export { PermissionsDialog, type PermissionsDialogProps } from './PermissionsDialog';
export { VersionHistoryDialog, type VersionHistoryDialogProps } from './VersionHistoryDialog';
export { PresignedUrlDialog, type PresignedUrlDialogProps } from './PresignedUrlDialog';
export { PublicUrlsDialog, type PublicUrlsDialogProps } from './PublicUrlsDialog';
