import CloseIcon from '@mui/icons-material/Close';
import {
  Box,
  Button,
  CircularProgress,
  Dialog,
  DialogActions,
  DialogContent,
  DialogTitle,
  IconButton,
  Typography,
  type Breakpoint,
} from '@mui/material';
import { useState, type ReactNode } from 'react';
import { useT } from '../i18n/translate';

export interface BaseDialogProps {
  open: boolean;
  onClose(): void;
  title: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
  closeDisabled?: boolean;
  maxWidth?: Breakpoint;
}

export function BaseDialog({ open, onClose, title, children, actions, closeDisabled, maxWidth = 'sm' }: BaseDialogProps) {
  return (
    <Dialog
      open={open}
      onClose={() => {
        if (!closeDisabled) onClose();
      }}
      fullWidth
      maxWidth={maxWidth}
    >
      <DialogTitle sx={{ display: 'flex', alignItems: 'center', gap: 1, py: 1.5 }}>
        <Typography component="span" sx={{ fontWeight: 700, fontSize: '1rem', flex: 1 }}>
          {title}
        </Typography>
        <IconButton aria-label="close" size="small" onClick={onClose} disabled={closeDisabled}>
          <CloseIcon fontSize="small" />
        </IconButton>
      </DialogTitle>
      <DialogContent dividers>{children}</DialogContent>
      {actions ? <DialogActions>{actions}</DialogActions> : null}
    </Dialog>
  );
}

/** A dialog with "Cancel" and one action; it cannot be closed while the action runs. */
export function ActionDialog(props: {
  title: string;
  busy: boolean;
  actionLabel: string;
  actionDisabled: boolean;
  destructive?: boolean;
  maxWidth?: 'xs' | 'sm';
  onAction(): void;
  onClose(): void;
  children: ReactNode;
}) {
  const t = useT();
  return (
    <BaseDialog
      open
      onClose={props.onClose}
      closeDisabled={props.busy}
      title={props.title}
      maxWidth={props.maxWidth ?? 'sm'}
      actions={
        <>
          <Button onClick={props.onClose} disabled={props.busy}>
            {t('Cancel')}
          </Button>
          <Button
            variant="contained"
            color={props.destructive ? 'error' : 'primary'}
            onClick={props.onAction}
            disabled={props.actionDisabled || props.busy}
            startIcon={props.busy ? <CircularProgress size={14} color="inherit" /> : null}
          >
            {props.actionLabel}
          </Button>
        </>
      }
    >
      {props.children}
    </BaseDialog>
  );
}

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  message: ReactNode;
  onConfirm(): void;
  onCancel(): void;
  confirmLabel?: string;
  cancelLabel?: string;
  isDestructive?: boolean;
  isLoading?: boolean;
  error?: string | null;
}

export function ConfirmDialog(props: ConfirmDialogProps) {
  const t = useT();
  const { open, title, message, onConfirm, onCancel, isDestructive, isLoading, error } = props;
  return (
    <BaseDialog
      open={open}
      onClose={onCancel}
      title={title}
      maxWidth="xs"
      closeDisabled={isLoading}
      actions={
        <>
          <Button onClick={onCancel} disabled={isLoading}>
            {props.cancelLabel ?? t('Cancel')}
          </Button>
          <Button
            variant="contained"
            color={isDestructive ? 'error' : 'primary'}
            onClick={onConfirm}
            disabled={isLoading}
            startIcon={isLoading ? <CircularProgress size={14} color="inherit" /> : null}
          >
            {props.confirmLabel ?? t('Confirm')}
          </Button>
        </>
      }
    >
      <Box sx={{ whiteSpace: 'pre-wrap', wordBreak: 'break-word' }}>{message}</Box>
      {error ? (
        <Typography role="alert" color="error" sx={{ mt: 1.5, wordBreak: 'break-word' }}>
          {error}
        </Typography>
      ) : null}
    </BaseDialog>
  );
}

/** The question before typed changes are thrown away: discarding is the destructive answer. */
export function DiscardChangesDialog(props: { open: boolean; onDiscard(): void; onKeep(): void }) {
  const t = useT();
  return (
    <ConfirmDialog
      open={props.open}
      title={t('Discard unsaved changes?')}
      message={t('Your edits have not been saved. Discard them or keep editing.')}
      confirmLabel={t('Discard changes')}
      cancelLabel={t('Keep editing')}
      isDestructive
      onConfirm={props.onDiscard}
      onCancel={props.onKeep}
    />
  );
}

/**
 * Leaving an editor that holds typed changes (closing it, or going back) asks first; `question` is
 * the dialog to draw with it. `leave` runs the step at once when nothing changed, or once the user
 * chose to discard.
 */
export function useDiscardQuestion(changed: boolean): { leave(step: () => void): void; question: ReactNode } {
  const [pending, setPending] = useState<(() => void) | null>(null);
  return {
    leave: (step) => (changed ? setPending(() => step) : step()),
    question: (
      <DiscardChangesDialog
        open={pending !== null}
        onKeep={() => setPending(null)}
        onDiscard={() => {
          setPending(null);
          pending?.();
        }}
      />
    ),
  };
}
