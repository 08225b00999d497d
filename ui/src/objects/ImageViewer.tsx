import ChevronLeftIcon from '@mui/icons-material/ChevronLeft';
import ChevronRightIcon from '@mui/icons-material/ChevronRight';
import CloseIcon from '@mui/icons-material/Close';
import ZoomInIcon from '@mui/icons-material/ZoomIn';
import ZoomOutIcon from '@mui/icons-material/ZoomOut';
import { Alert, Box, Button, CircularProgress, IconButton, Modal, Stack, Typography } from '@mui/material';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent, type WheelEvent } from 'react';
import { useT } from '../i18n/translate';
import type { PreviewNavigation } from './previewTypes';
import {
  canPan,
  clampOffset,
  clampZoom,
  doubleClickZoom,
  fitZoom,
  minZoom,
  PAN_STEP,
  PAN_STEP_FAST,
  panBy,
  wheelFactor,
  zoomAt,
  zoomPercentText,
  ZOOM_STEP,
  MAX_ZOOM,
  type Point,
  type Size,
  type View,
} from './viewerMath';

export const IMAGE_LOAD_TIMEOUT_MS = 30_000;

export interface ImageViewerProps {
  name: string;
  url: string | null;
  /** A loading failure of the preview (the presigned URL could not be made). */
  error: string | null;
  onClose(): void;
  onRetry(): void;
  navigation?: PreviewNavigation | undefined;
  selected?: boolean | undefined;
  onToggleSelected?: (() => void) | undefined;
}

type Shown = { state: 'loading' } | { state: 'shown'; size: Size } | { state: 'failed'; message: string };

const ORIGIN: Point = { x: 0, y: 0 };

/** Full-screen image with zoom and pan; keys, wheel, drag, pinch and double click. */
export function ImageViewer({ name, url, error, onClose, onRetry, navigation, selected, onToggleSelected }: ImageViewerProps) {
  const t = useT();
  const viewport = useRef<HTMLDivElement>(null);
  const [viewportSize, setViewportSize] = useState<Size>({ width: 0, height: 0 });
  // What the image element reported, for the link it reported it for: a new link starts loading.
  const [report, setReport] = useState<{ url: string | null; shown: Shown }>({ url: null, shown: { state: 'loading' } });
  const shown: Shown = report.url === url ? report.shown : { state: 'loading' };
  const setShown = (next: Shown) => setReport({ url, shown: next });
  const [view, setView] = useState<View>({ zoom: 1, offset: ORIGIN });
  const [fitted, setFitted] = useState(true);
  const [dragging, setDragging] = useState(false);
  const pointers = useRef(new Map<number, Point>());
  const pinch = useRef<{ distance: number; middle: Point } | null>(null);

  const shownSize = shown.state === 'shown' ? shown.size : null;
  const image = useMemo(() => shownSize ?? { width: 0, height: 0 }, [shownSize]);
  const fit = fitZoom(image, viewportSize);
  const minimum = minZoom(fit);

  // A new image (or a fresh link) starts loading again, with its time limit.
  useEffect(() => {
    setFitted(true);
    if (!url) return;
    const timer = window.setTimeout(
      () =>
        setReport((current) =>
          current.url === url && current.shown.state !== 'loading'
            ? current
            : { url, shown: { state: 'failed', message: t('The image took too long to load. Try again or download it.') } },
        ),
      IMAGE_LOAD_TIMEOUT_MS,
    );
    return () => window.clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [url, name]);

  useLayoutEffect(() => {
    const element = viewport.current;
    if (!element) return;
    const measure = () => setViewportSize({ width: element.clientWidth, height: element.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // A fitted image stays fitted through resizes; any other keeps at least the minimum zoom.
  useEffect(() => {
    if (shown.state !== 'shown') return;
    setView((current) =>
      fitted
        ? { zoom: fit, offset: ORIGIN }
        : (() => {
            const zoom = clampZoom(current.zoom, minimum);
            return { zoom, offset: clampOffset(current.offset, zoom, image, viewportSize) };
          })(),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [viewportSize.width, viewportSize.height, shown.state, fitted]);

  const zoomTo = useCallback(
    (zoom: number, point: Point = ORIGIN) => {
      setFitted(false);
      setView((current) => zoomAt(current, zoom, point, minimum, image, viewportSize));
    },
    [minimum, image, viewportSize],
  );
  const fitImage = () => {
    setFitted(true);
    setView({ zoom: fit, offset: ORIGIN });
  };
  const actualSize = () => {
    setFitted(false);
    setView({ zoom: 1, offset: clampOffset(ORIGIN, 1, image, viewportSize) });
  };
  const pan = (delta: Point) => setView((current) => panBy(current, delta, image, viewportSize));

  const relative = (clientX: number, clientY: number): Point => {
    const box = viewport.current?.getBoundingClientRect();
    if (!box) return ORIGIN;
    return { x: clientX - box.left - box.width / 2, y: clientY - box.top - box.height / 2 };
  };

  const onWheel = (event: WheelEvent) => {
    if (shown.state !== 'shown') return;
    event.preventDefault();
    zoomTo(view.zoom * wheelFactor(event.deltaY, event.deltaMode, viewportSize.height), relative(event.clientX, event.clientY));
  };

  const pinchState = () => {
    const [a, b] = [...pointers.current.values()];
    if (!a || !b) return null;
    return { distance: Math.hypot(a.x - b.x, a.y - b.y), middle: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 } };
  };

  const onPointerDown = (event: PointerEvent) => {
    if (shown.state !== 'shown' || (event.pointerType === 'mouse' && event.button !== 0)) return;
    (event.target as Element).setPointerCapture?.(event.pointerId);
    pointers.current.set(event.pointerId, relative(event.clientX, event.clientY));
    pinch.current = pinchState();
    setDragging(true);
  };
  const onPointerMove = (event: PointerEvent) => {
    const last = pointers.current.get(event.pointerId);
    if (!last) return;
    const now = relative(event.clientX, event.clientY);
    pointers.current.set(event.pointerId, now);
    const before = pinch.current;
    if (before && pointers.current.size >= 2) {
      const after = pinchState();
      if (!after || before.distance === 0) return;
      setFitted(false);
      setView((current) => {
        const zoomed = zoomAt(current, current.zoom * (after.distance / before.distance), before.middle, minimum, image, viewportSize);
        return panBy(zoomed, { x: after.middle.x - before.middle.x, y: after.middle.y - before.middle.y }, image, viewportSize);
      });
      pinch.current = after;
      return;
    }
    pan({ x: now.x - last.x, y: now.y - last.y });
  };
  const onPointerUp = (event: PointerEvent) => {
    pointers.current.delete(event.pointerId);
    pinch.current = pinchState();
    if (pointers.current.size === 0) setDragging(false);
  };

  const onDoubleClick = (event: { clientX: number; clientY: number }) => {
    if (shown.state !== 'shown') return;
    if (fitted) zoomTo(doubleClickZoom(true, fit), relative(event.clientX, event.clientY));
    else fitImage();
  };

  const hasNavigation = Boolean(navigation && (navigation.total > 1 || navigation.previous || navigation.next));

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const onButton = (event.target as HTMLElement).closest('button') !== null;
    if (event.key === ' ') {
      if (onToggleSelected && !onButton && !event.repeat) {
        event.preventDefault();
        onToggleSelected();
      }
      return;
    }
    if ((event.key === 'ArrowLeft' || event.key === 'ArrowRight') && !event.shiftKey && navigation) {
      event.preventDefault();
      if (navigation.busy || event.repeat) return;
      (event.key === 'ArrowLeft' ? navigation.previous : navigation.next)?.();
      return;
    }
    if (shown.state !== 'shown') return;
    const step = event.shiftKey ? PAN_STEP_FAST : PAN_STEP;
    const actions: Record<string, () => void> = {
      '+': () => zoomTo(view.zoom * ZOOM_STEP),
      '=': () => zoomTo(view.zoom * ZOOM_STEP),
      '-': () => zoomTo(view.zoom / ZOOM_STEP),
      _: () => zoomTo(view.zoom / ZOOM_STEP),
      '0': fitImage,
      '1': actualSize,
      ArrowLeft: () => pan({ x: step, y: 0 }),
      ArrowRight: () => pan({ x: -step, y: 0 }),
      ArrowUp: () => pan({ x: 0, y: step }),
      ArrowDown: () => pan({ x: 0, y: -step }),
    };
    const action = actions[event.key];
    if (action) {
      event.preventDefault();
      action();
    }
  };

  const failure = error ?? (shown.state === 'failed' ? shown.message : null);
  const pannable = canPan(view.zoom, image, viewportSize);
  const help = [
    hasNavigation ? t('Left and Right switch previews. Shift plus arrow keys pans the image.') : t('Arrow keys pan the image.'),
    onToggleSelected ? t('Space toggles file selection.') : '',
    t('Scroll or pinch to zoom. Drag to pan. Plus and minus zoom, 0 fits the image, 1 shows actual size. Escape closes.'),
  ]
    .filter(Boolean)
    .join(' ');

  return (
    <Modal open onClose={onClose} aria-label={name}>
      <Box
        tabIndex={-1}
        onKeyDown={onKeyDown}
        sx={{ position: 'fixed', inset: 0, bgcolor: 'rgba(0,0,0,0.92)', color: '#fff', display: 'flex', flexDirection: 'column', outline: 'none' }}
      >
        <Stack direction="row" spacing={1} sx={{ alignItems: 'center', p: 1 }}>
          <Typography sx={{ flex: 1, fontWeight: 600, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
            {name}
          </Typography>
          {onToggleSelected ? (
            <Button size="small" color="inherit" variant={selected ? 'contained' : 'outlined'} aria-label={t('Select file')} onClick={onToggleSelected}>
              {selected ? t('Selected') : t('Select')}
            </Button>
          ) : null}
          {navigation && hasNavigation ? (
            <Typography variant="body2" aria-label={t('Preview position')}>
              {`${navigation.index + 1} / ${navigation.total}`}
            </Typography>
          ) : null}
          <IconButton color="inherit" aria-label={t('Close viewer (Esc)')} onClick={onClose}>
            <CloseIcon />
          </IconButton>
        </Stack>
        <Box
          ref={viewport}
          onWheel={onWheel}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerUp}
          onPointerCancel={onPointerUp}
          onDoubleClick={onDoubleClick}
          sx={{
            position: 'relative',
            flex: 1,
            overflow: 'hidden',
            touchAction: 'none',
            cursor: shown.state !== 'shown' ? 'default' : pannable ? (dragging ? 'grabbing' : 'grab') : 'zoom-in',
          }}
        >
          {url && !error ? (
            <img
              key={url}
              src={url}
              alt={name}
              draggable={false}
              onLoad={(event) => {
                const img = event.currentTarget;
                if (!img.naturalWidth || !img.naturalHeight)
                  setShown({ state: 'failed', message: t('This image could not be decoded. Try again or download it.') });
                else setShown({ state: 'shown', size: { width: img.naturalWidth, height: img.naturalHeight } });
              }}
              onError={() => setShown({ state: 'failed', message: t('Could not load this image. Try again to refresh its link, or download it.') })}
              style={{
                position: 'absolute',
                left: '50%',
                top: '50%',
                maxWidth: 'none',
                visibility: shown.state === 'shown' ? 'visible' : 'hidden',
                transform: `translate(-50%, -50%) translate(${view.offset.x}px, ${view.offset.y}px) scale(${view.zoom})`,
                userSelect: 'none',
              }}
            />
          ) : null}
          {shown.state === 'loading' && !failure ? (
            <Box sx={{ position: 'absolute', inset: 0, display: 'grid', placeItems: 'center' }}>
              <CircularProgress color="inherit" aria-label={t('Fetching content...')} />
            </Box>
          ) : null}
          {failure ? (
            <Box sx={{ position: 'absolute', inset: 0, display: 'grid', placeItems: 'center', p: 2 }}>
              <Alert
                severity="error"
                variant="filled"
                action={
                  <Button color="inherit" size="small" onClick={onRetry}>
                    {t('Try again')}
                  </Button>
                }
              >
                {failure}
              </Alert>
            </Box>
          ) : null}
          {navigation?.previous ? (
            <IconButton
              color="inherit"
              aria-label={t('Previous file (Left)')}
              disabled={navigation.busy}
              onClick={navigation.previous}
              sx={{ position: 'absolute', left: 8, top: '50%', bgcolor: 'rgba(0,0,0,0.4)' }}
            >
              <ChevronLeftIcon />
            </IconButton>
          ) : null}
          {navigation?.next ? (
            <IconButton
              color="inherit"
              aria-label={t('Next file (Right)')}
              disabled={navigation.busy}
              onClick={navigation.next}
              sx={{ position: 'absolute', right: 8, top: '50%', bgcolor: 'rgba(0,0,0,0.4)' }}
            >
              <ChevronRightIcon />
            </IconButton>
          ) : null}
        </Box>
        <Stack direction="row" spacing={1} sx={{ alignItems: 'center', p: 1, flexWrap: 'wrap' }}>
          {shown.state === 'shown' ? (
            <>
              <IconButton color="inherit" aria-label={t('Zoom out (-)')} disabled={view.zoom <= minimum} onClick={() => zoomTo(view.zoom / ZOOM_STEP)}>
                <ZoomOutIcon />
              </IconButton>
              <Typography variant="body2" sx={{ minWidth: 56, textAlign: 'center' }}>
                {zoomPercentText(view.zoom)}
              </Typography>
              <IconButton color="inherit" aria-label={t('Zoom in (+)')} disabled={view.zoom >= MAX_ZOOM} onClick={() => zoomTo(view.zoom * ZOOM_STEP)}>
                <ZoomInIcon />
              </IconButton>
              <Button size="small" color="inherit" aria-label={t('Fit to screen (0)')} aria-pressed={fitted} variant={fitted ? 'outlined' : 'text'} onClick={fitImage}>
                {t('Fit')}
              </Button>
              <Button
                size="small"
                color="inherit"
                aria-label={t('Actual size, 100% (1)')}
                aria-pressed={!fitted && view.zoom === 1}
                variant={!fitted && view.zoom === 1 ? 'outlined' : 'text'}
                onClick={actualSize}
              >
                1:1
              </Button>
            </>
          ) : null}
          {navigation?.busy ? <Typography variant="caption">{t('Looking for the next previewable file...')}</Typography> : null}
          {navigation?.error ? (
            <Typography variant="caption" color="error.light">
              {navigation.error}
            </Typography>
          ) : null}
          <Typography variant="caption" sx={{ flex: 1, textAlign: 'right', opacity: 0.8 }}>
            {help}
          </Typography>
        </Stack>
      </Box>
    </Modal>
  );
}
