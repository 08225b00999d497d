/** A dialog built around one back-end call: an introduction, its fields, the call's refusal, Cancel and the call's button. */
import { Alert, Button, Stack, Typography, type Breakpoint } from '@mui/material';
import type { ReactNode } from 'react';
import { useT } from '../i18n/translate';
import { BaseDialog } from '../common/dialogs';

export interface CallDialogProps {
  open: boolean;
  onClose(): void;
  title: string;
  intro?: string;
  /** The call runs: the dialog cannot be closed and its button shows `busyLabel`. */
  busy: boolean;
  error: string | null;
  action: { label: string; busyLabel: string; disabled: boolean; onClick(): void };
  maxWidth?: Breakpoint;
  children: ReactNode;
}

export function CallDialog(props: CallDialogProps) {
  const t = useT();
  const { busy, action } = props;
  return (
    <BaseDialog
      open={props.open}
      onClose={props.onClose}
      closeDisabled={busy}
      maxWidth={props.maxWidth ?? 'sm'}
      title={props.title}
      actions={
        <>
          <Button onClick={props.onClose} disabled={busy}>
            {t('Cancel')}
          </Button>
          <Button variant="contained" disabled={action.disabled || busy} onClick={action.onClick}>
            {busy ? action.busyLabel : action.label}
          </Button>
        </>
      }
    >
      <Stack spacing={2}>
        {props.intro ? <Typography variant="body2">{props.intro}</Typography> : null}
        {props.children}
        {props.error ? <Alert severity="error">{props.error}</Alert> : null}
      </Stack>
    </BaseDialog>
  );
}
