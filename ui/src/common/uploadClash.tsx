/** Uploads onto names that are already taken: which ones clash, and the question what to do with them. */
import { Box, Button, Typography } from '@mui/material';
import { useT } from '../i18n/translate';
import { errorText } from '../ipc/host';
import { BaseDialog } from './dialogs';

export interface UploadClash {
  paths: string[];
  /** The taken names, as the paths end. */
  clashes: string[];
  /** What an upload of each picked path would meet, where it was read: the version of each object, by key. */
  versions?: Record<string, Versions>;
  /** The picked paths whose look-up failed, with the failure: neither replaced nor sent. */
  unchecked?: Record<string, string>;
}

/** The version of each object, by key. */
export type Versions = Record<string, string>;

/** What the user chose to send: `paths`, of which those in `replacing` may replace what the question named. */
export interface UploadChoice {
  paths: string[];
  replacing: string[];
}

/** What the look-ups found: the versions by picked path (those with any), and the failures by path. */
export interface LookedUp {
  versions: Record<string, Versions>;
  unchecked: Record<string, string>;
}

const SHOWN_NAMES = 20;

/** A local path's or key's last segment. */
export function lastSegment(path: string): string {
  return path.split(/[/\\]/).filter(Boolean).pop() ?? '';
}

/**
 * The paths whose last segment is one of the `taken` names, or that have a version, and those that
 * could not be checked; nothing when there are none.
 */
export function findClashes(paths: string[], taken: Iterable<string>, { versions, unchecked }: LookedUp = { versions: {}, unchecked: {} }): UploadClash | null {
  const names = new Set(taken);
  const clashes = paths.filter((path) => !(path in unchecked) && (path in versions || names.has(lastSegment(path)))).map(lastSegment);
  return clashes.length || Object.keys(unchecked).length ? { paths, clashes, versions, unchecked } : null;
}

/**
 * What an upload of each picked path would meet now: a look-up of each, so that names on listing
 * pages not loaded yet are found too. A look-up that fails is kept with its failure: a name that
 * could not be checked is not free.
 */
export async function takenVersions(paths: string[], lookUp: (path: string) => Promise<Versions>): Promise<LookedUp> {
  const found: LookedUp = { versions: {}, unchecked: {} };
  for (const path of paths) {
    try {
      const versions = await lookUp(path);
      if (Object.keys(versions).length) found.versions[path] = versions;
    } catch (error) {
      found.unchecked[path] = errorText(error);
    }
  }
  return found;
}

const isUnchecked = (clash: UploadClash, path: string) => path in (clash.unchecked ?? {});

/** The paths that neither clash nor went unchecked. */
export function withoutClashes(clash: UploadClash): string[] {
  return clash.paths.filter((path) => !isUnchecked(clash, path) && !clash.clashes.includes(lastSegment(path)));
}

/** The versions the question was about for `paths`, by key. */
export function versionsOf(versions: Record<string, Versions> = {}, paths: string[]): Versions {
  return Object.assign({}, ...paths.map((path) => versions[path] ?? {}));
}

/** The paths whose names clash. */
export function clashingPaths(clash: UploadClash): string[] {
  return clash.paths.filter((path) => !isUnchecked(clash, path) && clash.clashes.includes(lastSegment(path)));
}

/**
 * Asks before names that are taken are replaced: "Skip those" sends only the others (offered when
 * there are any), "Replace" sends those too and lets only the names asked about replace. Names
 * that could not be checked are listed with the failure and sent by neither.
 */
export function ReplaceDialog(props: { clash: UploadClash; onCancel(): void; onChoice(choice: UploadChoice): void }) {
  const t = useT();
  const { clash } = props;
  const others = withoutClashes(clash);
  const { clashes } = clash;
  const unchecked = Object.entries(clash.unchecked ?? {});
  const replacing = clashingPaths(clash);
  const checked = clash.paths.filter((path) => !isUnchecked(clash, path));
  return (
    <BaseDialog
      open
      onClose={props.onCancel}
      title={clashes.length ? t('Replace files with the same name?') : t('Some names could not be checked')}
      actions={
        <>
          <Button onClick={props.onCancel}>{t('Cancel')}</Button>
          {others.length ? <Button onClick={() => props.onChoice({ paths: others, replacing: [] })}>{t('Skip those')}</Button> : null}
          {clashes.length ? (
            <Button variant="contained" color="warning" onClick={() => props.onChoice({ paths: checked, replacing })}>
              {t('Replace')}
            </Button>
          ) : null}
        </>
      }
    >
      {unchecked.map(([path, error]) => (
        <Typography key={path} color="error" sx={{ mb: 1, overflowWrap: 'anywhere' }}>
          {t('"{name}" could not be checked and is not uploaded: {error}', { name: lastSegment(path), error })}
        </Typography>
      ))}
      {!clashes.length ? null : clashes.length === 1 ? (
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
