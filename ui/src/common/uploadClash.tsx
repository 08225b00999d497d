/** Uploads onto names that are already taken: which ones clash, and the question what to do with them. */
import { Box, Button, Typography } from '@mui/material';
import { useT } from '../i18n/translate';
import { BaseDialog } from './dialogs';

export interface UploadClash {
  paths: string[];
  /** The taken names, as the paths end. */
  clashes: string[];
  /** The version of each taken object the question is about, by picked path, where it was read. */
  versions?: Record<string, string>;
}

/** What the user chose to send: `paths`, of which those in `replacing` may replace what the question named. */
export interface UploadChoice {
  paths: string[];
  replacing: string[];
}

const SHOWN_NAMES = 20;

/** A local path's or key's last segment. */
export function lastSegment(path: string): string {
  return path.split(/[/\\]/).filter(Boolean).pop() ?? '';
}

/** The paths whose last segment is one of the `taken` names, or that have a version; nothing when none is. */
export function findClashes(paths: string[], taken: Iterable<string>, versions: Record<string, string> = {}): UploadClash | null {
  const names = new Set(taken);
  const clashes = paths.filter((path) => path in versions || names.has(lastSegment(path))).map(lastSegment);
  return clashes.length ? { paths, clashes, versions } : null;
}

/**
 * The version of each picked path's object that is there now, by path: a look-up of each key, so
 * that names on listing pages not loaded yet are found too. A key that cannot be read counts as
 * free: the upload's conditional write still refuses a taken one.
 */
export async function takenVersions(paths: string[], keyOf: (path: string) => string, etagOf: (key: string) => Promise<string | null>): Promise<Record<string, string>> {
  const versions: Record<string, string> = {};
  for (const path of paths) {
    const etag = await etagOf(keyOf(path)).catch(() => null);
    if (etag) versions[path] = etag;
  }
  return versions;
}

/** The paths that do not clash. */
export function withoutClashes(clash: UploadClash): string[] {
  return clash.paths.filter((path) => !clash.clashes.includes(lastSegment(path)));
}

/** The versions of `paths` among `versions`: those the question was about. */
export function versionsOf(versions: Record<string, string>, paths: string[]): Record<string, string> {
  const asked: Record<string, string> = {};
  for (const path of paths) if (versions[path]) asked[path] = versions[path];
  return asked;
}

/** The paths whose names clash. */
export function clashingPaths(clash: UploadClash): string[] {
  return clash.paths.filter((path) => clash.clashes.includes(lastSegment(path)));
}

/**
 * Asks before names that are taken are replaced: "Skip those" sends only the others (offered when
 * there are any), "Replace" sends all of them and lets only the names asked about replace.
 */
export function ReplaceDialog(props: { clash: UploadClash; onCancel(): void; onChoice(choice: UploadChoice): void }) {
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
          {others.length ? <Button onClick={() => props.onChoice({ paths: others, replacing: [] })}>{t('Skip those')}</Button> : null}
          <Button variant="contained" color="warning" onClick={() => props.onChoice({ paths: clash.paths, replacing: clashingPaths(clash) })}>
            {t('Replace')}
          </Button>
        </>
      }
    >
      {clashes.length === 1 ? (
        // The sentence names the one file; a list under it would name it again.
        <Typography sx={{ overflowWrap: 'anywhere' }}>{t('"{name}" is already in this folder.', { name: clashes[0] })}</Typography>
      ) : (
        <>
          <Typography sx={{ mb: 1 }}>{t('{count} names are already in this folder.', { count: clashes.length })}</Typography>
          <Box component="ul" sx={{ m: 0, pl: 3 }}>
            {clashes.slice(0, SHOWN_NAMES).map((name) => (
              <li key={name}>
                <Typography variant="body2" sx={{ overflowWrap: 'anywhere' }}>
                  {name}
                </Typography>
              </li>
            ))}
          </Box>
        </>
      )}
    </BaseDialog>
  );
}
