/** The context menu of one row: its dialogs, downloads, favourite, copied texts, rename and delete. */
import { Divider, Menu, MenuItem } from '@mui/material';
import type { ReactNode } from 'react';
import { useT } from '../i18n/translate';
import { copyToClipboard } from '../ipc/client';
import { errorText } from '../ipc/host';
import { canObjectBeEdited, canObjectBePreviewed } from '../common/objectKinds';
import { toast } from '../common/toasts';
import { activeProfile, useProfileStore } from '../common/stores/profiles';
import { endpointLink } from '../common/format';
import type { FolderView } from './actions';
import type { ObjectDialogKind } from './objectDialogs';
import { nameOf, type Row } from './rows';

/** A button the menu hangs from, or the pointer position of a right click. */
export type MenuAnchor = HTMLElement | { x: number; y: number };

export interface ObjectMenuProps {
  row: Row;
  anchor: MenuAnchor;
  view: FolderView;
  starred: boolean;
  onClose(): void;
  onOpen(kind: ObjectDialogKind, row: Row, extra?: { keys?: string[] }): void;
  onDownload(row: Row): void;
  onFavorite(row: Row): void;
  onRename(row: Row): void;
  onDelete(row: Row): void;
}

async function copyText(text: string, done: string, failed: string): Promise<void> {
  try {
    await copyToClipboard(text);
    toast.success(done);
  } catch (failure) {
    toast.error(failed, errorText(failure));
  }
}

export function ObjectMenu(props: ObjectMenuProps) {
  const t = useT();
  const profile = useProfileStore(activeProfile);
  const { row, anchor, view, onClose, onOpen } = props;
  const item = (label: string, action: () => void) => (
    <MenuItem
      key={label}
      onClick={() => {
        onClose();
        action();
      }}
    >
      {label}
    </MenuItem>
  );
  const copyLink = () => {
    try {
      if (!profile) throw new Error(t('Select a profile first'));
      const path = endpointLink(profile, view.bucket, row.key);
      void copyText(path, t('Copied: {path}', { path }), t('Failed to copy link'));
    } catch (failure) {
      toast.error(t('Failed to copy link'), errorText(failure));
    }
  };
  const favorite = item(props.starred ? t('Remove from Favorites') : t('Add to Favorites'), () => props.onFavorite(row));
  const texts = [
    <Divider key="texts" />,
    item(t('Copy Filename'), () => {
      const name = nameOf(row.key);
      void copyText(name, t('Copied filename: {name}', { name }), t('Failed to copy filename'));
    }),
    item(t('Copy Key'), () => void copyText(row.key, t('Copied key: {key}', { key: row.key }), t('Failed to copy key'))),
    item(t('Copy link'), copyLink),
    <Divider key="changes" />,
    item(t('Rename'), () => props.onRename(row)),
    item(t('Delete'), () => props.onDelete(row)),
  ];
  const entries: ReactNode[] = row.isFolder
    ? [
        item(t('Download Folder'), () => props.onDownload(row)),
        item(t('Properties'), () => onOpen('properties', row)),
        item(t('Permissions'), () => onOpen('permissions', row)),
        favorite,
        ...texts,
      ]
    : [
        ...(canObjectBePreviewed(row.name) ? [item(t('Preview'), () => onOpen('preview', row))] : []),
        item(t('Download'), () => props.onDownload(row)),
        ...(canObjectBeEdited(row.name) ? [item(t('Edit'), () => onOpen('edit', row))] : []),
        item(t('Properties'), () => onOpen('properties', row)),
        item(t('Version history'), () => onOpen('history', row)),
        item(t('Copy public URL'), () => onOpen('publicUrls', row, { keys: [row.key] })),
        item(t('Permissions'), () => onOpen('permissions', row)),
        favorite,
        item(t('Get Presigned URL'), () => onOpen('presignedUrl', row)),
        ...texts,
      ];
  const position =
    anchor instanceof HTMLElement
      ? { anchorEl: anchor }
      : { anchorReference: 'anchorPosition' as const, anchorPosition: { top: anchor.y, left: anchor.x } };
  return (
    <Menu open onClose={onClose} {...position}>
      {entries}
    </Menu>
  );
}
