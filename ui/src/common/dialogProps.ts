/** What every dialog the storage browser opens is given: whether it shows, how it closes, the bucket on view. */
export interface BucketDialogProps {
  open: boolean;
  onClose(): void;
  bucket: string;
  region: string | null;
}

/** A dialog about one object. */
export interface ObjectDialogProps extends BucketDialogProps {
  /** The object's key ("key" is React's own prop). */
  objectKey: string;
}

/** A dialog that brings objects into the folder on view. */
export interface FolderDialogProps extends BucketDialogProps {
  /** The folder on view: empty or ending in "/". */
  prefix: string;
  /** The profile the work belongs to. */
  profileId: string;
}
