/** Uploads onto names that are already taken: which ones clash, and the question what to do with them. */
import { Box, Button, Typography } from '@mui/material';
import { useT } from '../i18n/translate';
import { BaseDialog } from './dialogs';

export interface UploadClash {
  paths: string[];
  /** The taken names, as the paths end. */
  clashes: string[];
}

const SHOWN_NAMES = 20;

/** A local path's or key's last segment. */
export function lastSegment(path: string): string {
  return path.split(/[/\\]/).filter(Boolean).pop() ?? '';
}

/** The paths whose last segment is one of the `taken` names; nothing when none is. */
export function findClashes(paths: string[], taken: Iterable<string>): UploadClash | null {
  const names = new Set(taken);
  const clashes = paths.map(lastSegment).filter((name) => names.has(name));
  return clashes.length ? { paths, clashes } : null;
}

/** The paths that do not clash. */
export function withoutClashes(clash: UploadClash): string[] {
  return clash.paths.filter((path) => !clash.clashes.includes(lastSegment(path)));
}

/**
 * Asks before names that are taken are replaced: "Skip those" sends only the others (offered when
 * there are any), "Replace" sends all of them and lets them replace.
 */
export function ReplaceDialog(props: { clash: UploadClash; onCancel(): void; onChoice(paths: string[], replace: boolean): void }) {
  const t = useT();
  const { clash } = props;
  const others = withoutClashes(clash);
  const { clashes } = clash;
  return (
    <BaseDialog
      open
      onClose={props.onCancel}
      title={t('Replace files with the same name?')}
      actions={
        <>
          <Button onClick={props.onCancel}>{t('Cancel')}</Button>
          {others.length ? <Button onClick={() => props.onChoice(others, false)}>{t('Skip those')}</Button> : null}
          <Button variant="contained" color="warning" onClick={() => props.onChoice(clash.paths, true)}>
            {t('Replace')}
          </Button>
        </>
      }
    >
      <Typography sx={{ mb: 1 }}>
        {clashes.length === 1
          ? t('"{name}" is already in this folder.', { name: clashes[0] })
          : t('{count} names are already in this folder.', { count: clashes.length })}
      </Typography>
      <Box component="ul" sx={{ m: 0, pl: 3 }}>
        {clashes.slice(0, SHOWN_NAMES).map((name) => (
          <li key={name}>
            <Typography variant="body2" sx={{ overflowWrap: 'anywhere' }}>
              {name}
            </Typography>
          </li>
        ))}
      </Box>
    </BaseDialog>
  );
}
