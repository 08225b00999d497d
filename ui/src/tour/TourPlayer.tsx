import { Box, Button, Paper, Stack, Typography, useMediaQuery } from '@mui/material';
import { keyframes } from '@emotion/react';
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { useLanguage, useT } from '../i18n/translate';
import { lookupCue } from './lookup';
import { loadManifest, Narrator, type Clip, type Manifest } from './narration';
import { narrationHooks, useTourStore } from './store';
import { stepTexts } from './texts';
import { clipId, tourById, type Tour } from './tours';

const SPOTLIGHT_PAD = 6;
const MEASURE_MS = 250;

interface Box4 {
  top: number;
  left: number;
  width: number;
  height: number;
}

const ripple = keyframes`
  from { transform: scale(0.4); opacity: 0.8; }
  to { transform: scale(2.2); opacity: 0; }
`;

function clipOf(manifest: Manifest | null, language: string, tour: Tour, stepIndex: number, cueIndex: number): Clip | null {
  const step = tour.steps[stepIndex];
  const cue = step?.cues[cueIndex];
  if (!manifest || !step || !cue) return null;
  return manifest.clips[language]?.[clipId(tour.id, step.id, cue.id)] ?? null;
}

/** The cue after this one: the next of the step, else the first of the next step. */
function following(tour: Tour, stepIndex: number, cueIndex: number): [number, number] {
  const step = tour.steps[stepIndex];
  return step && cueIndex + 1 < step.cues.length ? [stepIndex, cueIndex + 1] : [stepIndex + 1, 0];
}

function measure(element: Element | null): Box4 | null {
  if (!element) return null;
  const rect = element.getBoundingClientRect();
  return rect.width > 0 && rect.height > 0 ? { top: rect.top, left: rect.left, width: rect.width, height: rect.height } : null;
}

const DIM = 'rgba(0, 0, 0, 0.55)';

/**
 * The dimming around the spotlight as four panes: above, below, left and right of it. A shadow of
 * the rounded spotlight would do it in one box, but web views round its far corners by different
 * rules, and one of them leaves the window's far corner bright.
 */
function DimAround({ hole, transition }: { hole: Box4; transition: string }) {
  const bottom = hole.top + hole.height;
  const panes = [
    { top: 0, left: 0, right: 0, height: Math.max(0, hole.top) },
    { top: bottom, left: 0, right: 0, bottom: 0 },
    { top: hole.top, left: 0, width: Math.max(0, hole.left), height: hole.height },
    { top: hole.top, left: hole.left + hole.width, right: 0, height: hole.height },
  ];
  return (
    <>
      {panes.map((pane, index) => (
        <Box key={index} data-tour-dim="" sx={{ position: 'fixed', bgcolor: DIM, transition, ...pane }} />
      ))}
    </>
  );
}

/** The spotlight, the pointer and the subtitle panel of the running tour. */
export function TourPlayer() {
  const t = useT();
  const language = useLanguage();
  const navigate = useNavigate();
  const { tourId, stepIndex, cueIndex, paused, muted, audioBlocked, narrationUnavailable } = useTourStore();
  const tour = tourById(tourId);
  const reduceMotion = useMediaQuery('(prefers-reduced-motion: reduce)');
  const [manifest, setManifest] = useState<Manifest | null>(null);
  const [element, setElement] = useState<Element | null>(null);
  const [rect, setRect] = useState<Box4 | null>(null);
  const [arrived, setArrived] = useState(false);
  const [narrator, setNarrator] = useState<Narrator | null>(null);

  useEffect(() => {
    if (!tourId) return;
    let live = true;
    void loadManifest().then((value) => live && setManifest(value));
    return () => {
      live = false;
    };
  }, [tourId]);

  // One player for the clips and one that fetches the next clip ahead.
  useEffect(() => {
    if (!tourId || !manifest) return;
    const player = new Audio();
    const preloader = new Audio();
    const created = new Narrator(player, preloader, narrationHooks());
    setNarrator(created);
    return () => {
      created.dispose();
      setNarrator(null);
      preloader.removeAttribute('src');
    };
  }, [tourId, manifest]);

  // Each new cue: go to the step's page, find the element, then start its clip.
  useEffect(() => {
    if (!tour) return;
    const step = tour.steps[stepIndex];
    const cue = step?.cues[cueIndex];
    if (!step || !cue) return;
    narrator?.stop();
    if (cueIndex === 0 && step.route && window.location.pathname !== step.route) void navigate(step.route);
    setElement(null);
    const lookup = lookupCue(step, cue);
    let live = true;
    void lookup.done.then((target) => {
      if (!live) return;
      if (target.skip) {
        useTourStore.getState().advance();
        return;
      }
      setElement(target.element);
      const box = target.element?.getBoundingClientRect();
      if (target.element && box && (box.top < 0 || box.bottom > window.innerHeight))
        target.element.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
      const [nextStep, nextCue] = following(tour, stepIndex, cueIndex);
      narrator?.play(clipOf(manifest, language, tour, stepIndex, cueIndex), clipOf(manifest, language, tour, nextStep, nextCue));
    });
    return () => {
      live = false;
      lookup.cancel();
    };
    // The language and manifest are read when the cue begins; a change later does not restart it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tour, stepIndex, cueIndex, narrator]);

  useEffect(() => {
    if (paused) narrator?.pause();
    else narrator?.resume();
  }, [paused, narrator]);

  useEffect(() => narrator?.setMuted(muted), [muted, narrator]);

  // The element is measured again every 250 ms and whenever the window moves.
  useEffect(() => {
    if (!tourId) return;
    const update = () =>
      setRect((previous) => {
        const next = measure(element);
        const same =
          previous && next && previous.top === next.top && previous.left === next.left && previous.width === next.width && previous.height === next.height;
        return same ? previous : next;
      });
    update();
    const timer = setInterval(update, MEASURE_MS);
    window.addEventListener('resize', update);
    window.addEventListener('scroll', update, true);
    return () => {
      clearInterval(timer);
      window.removeEventListener('resize', update);
      window.removeEventListener('scroll', update, true);
    };
  }, [tourId, element]);

  // The pointer shows its ripple once it has glided to the element.
  useEffect(() => {
    setArrived(false);
    if (!element) return;
    const timer = setTimeout(() => setArrived(true), reduceMotion ? 0 : 600);
    return () => clearTimeout(timer);
  }, [element, reduceMotion]);

  // Escape ends the tour and goes no further.
  useEffect(() => {
    if (!tourId) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopImmediatePropagation();
      useTourStore.getState().close();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [tourId]);

  if (!tour) return null;
  const step = tour.steps[stepIndex];
  const cue = step?.cues[cueIndex];
  if (!step || !cue) return null;
  const texts = stepTexts(tour.id, step.id, language);
  const last = stepIndex === tour.steps.length - 1;
  const narrated = manifest !== null && !narrationUnavailable;
  const store = useTourStore.getState();
  const transition = reduceMotion ? 'none' : 'all 0.45s ease';
  const centreBelow = rect ? rect.top + rect.height / 2 > window.innerHeight * 0.7 : false;
  const pointer = rect
    ? { left: rect.left + Math.min(rect.width / 2, 160), top: rect.top + Math.min(rect.height / 2, 48) }
    : null;

  return (
    <Box sx={{ position: 'fixed', inset: 0, zIndex: 2000, pointerEvents: 'none' }} data-component="TourOverlay">
      {rect ? (
        <>
          <DimAround
            hole={{
              top: rect.top - SPOTLIGHT_PAD,
              left: rect.left - SPOTLIGHT_PAD,
              width: rect.width + 2 * SPOTLIGHT_PAD,
              height: rect.height + 2 * SPOTLIGHT_PAD,
            }}
            transition={transition}
          />
          <Box
            data-tour-spotlight=""
            sx={{
              position: 'fixed',
              top: rect.top - SPOTLIGHT_PAD,
              left: rect.left - SPOTLIGHT_PAD,
              width: rect.width + 2 * SPOTLIGHT_PAD,
              height: rect.height + 2 * SPOTLIGHT_PAD,
              borderRadius: '10px',
              outline: 2,
              outlineColor: 'primary.main',
              outlineStyle: 'solid',
              transition,
            }}
          />
        </>
      ) : (
        <Box data-tour-dim="" sx={{ position: 'fixed', inset: 0, bgcolor: DIM }} />
      )}
      {pointer ? (
        <Box sx={{ position: 'fixed', top: pointer.top, left: pointer.left, transition: reduceMotion ? 'none' : 'all 0.6s ease', width: 0, height: 0 }}>
          <Box component="svg" viewBox="0 0 24 24" sx={{ width: 28, height: 28, position: 'absolute', top: -2, left: -4, filter: 'drop-shadow(0 1px 2px rgba(0,0,0,.5))' }}>
            <path d="M4 2l16 10-7 1.5L16 21l-3 1.2-3.2-7.6L4 19z" fill="#fff" stroke="#111" strokeWidth="1.2" />
          </Box>
          {arrived && !reduceMotion ? (
            <Box
              sx={{ position: 'absolute', top: -14, left: -14, width: 28, height: 28, borderRadius: '50%', border: 2, borderColor: 'primary.main', animation: `${ripple} 0.9s ease-out 2` }}
            />
          ) : null}
        </Box>
      ) : null}
      <Paper
        role="region"
        aria-label={t('Guided tour')}
        elevation={8}
        sx={{
          position: 'fixed',
          left: '50%',
          transform: 'translateX(-50%)',
          width: 'calc(100% - 32px)',
          maxWidth: 880,
          ...(centreBelow ? { top: 100 } : { bottom: 44 }),
          p: 2,
          pointerEvents: 'auto',
        }}
      >
        <Stack direction="row" sx={{ alignItems: 'center', gap: 1, flexWrap: 'wrap' }}>
          <Typography variant="subtitle2" sx={{ flex: 1, minWidth: 200 }}>
            {`${texts?.title ?? step.id} · ${t('Step {current} of {total}', { current: stepIndex + 1, total: tour.steps.length })}`}
          </Typography>
          <Button size="small" disabled={stepIndex === 0} onClick={() => store.prev()}>
            {t('Previous')}
          </Button>
          {narrated && !audioBlocked ? (
            <Button size="small" onClick={() => (paused ? store.resume() : store.pause())}>
              {paused ? t('Resume') : t('Pause')}
            </Button>
          ) : null}
          {last ? (
            <Button size="small" variant="contained" onClick={() => store.close()}>
              {t('Done')}
            </Button>
          ) : (
            <Button size="small" variant="contained" onClick={() => store.next()}>
              {t('Next')}
            </Button>
          )}
          {narrated && audioBlocked ? (
            <Button
              size="small"
              onClick={() => {
                narrator?.soundOn();
                if (useTourStore.getState().paused) store.resume();
              }}
            >
              {t('Turn sound on')}
            </Button>
          ) : narrated ? (
            <Button size="small" onClick={() => store.setMuted(!muted)}>
              {muted ? t('Unmute') : t('Mute')}
            </Button>
          ) : null}
          <Button size="small" color="inherit" onClick={() => store.close()}>
            {t('Close the tour')}
          </Button>
        </Stack>
        {manifest && narrationUnavailable ? (
          <Typography variant="body2" color="text.secondary" sx={{ mt: 1 }} data-tour-silent="">
            {t('The narration cannot play in this window. Click Next to go on.')}
          </Typography>
        ) : null}
        <Typography sx={{ mt: 1 }} aria-live="polite" data-tour-cue={`${step.id}.${cue.id}`}>
          {texts?.cues[cue.id] ?? ''}
        </Typography>
      </Paper>
    </Box>
  );
}
