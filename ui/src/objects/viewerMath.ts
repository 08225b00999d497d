/** Zoom and pan of the full-screen image viewer, as plain functions of sizes and offsets. */

export const MAX_ZOOM = 8;
export const ZOOM_STEP = 1.4;
export const PAN_STEP = 40;
export const PAN_STEP_FAST = 120;
const WHEEL_RATE = 0.0018;

export interface Size {
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

export interface View {
  zoom: number;
  offset: Point;
}

/** The zoom that shows the whole image, never above its actual size. */
export function fitZoom(image: Size, viewport: Size): number {
  if (!image.width || !image.height || !viewport.width || !viewport.height) return 1;
  return Math.min(1, viewport.width / image.width, viewport.height / image.height);
}

export function minZoom(fit: number): number {
  return Math.min(0.01, fit / 4);
}

export function clampZoom(zoom: number, minimum: number): number {
  return Math.min(MAX_ZOOM, Math.max(minimum, zoom));
}

/** Keeps the image from being pushed further than its overhang beyond the viewport. */
export function clampOffset(offset: Point, zoom: number, image: Size, viewport: Size): Point {
  const limitX = Math.max(0, (image.width * zoom - viewport.width) / 2);
  const limitY = Math.max(0, (image.height * zoom - viewport.height) / 2);
  return {
    x: Math.min(limitX, Math.max(-limitX, offset.x)),
    y: Math.min(limitY, Math.max(-limitY, offset.y)),
  };
}

/** Zooms so that the image point under `point` (relative to the viewport centre) stays there. */
export function zoomAt(view: View, requested: number, point: Point, minimum: number, image: Size, viewport: Size): View {
  const zoom = clampZoom(requested, minimum);
  const ratio = zoom / view.zoom;
  const offset = {
    x: point.x - ratio * (point.x - view.offset.x),
    y: point.y - ratio * (point.y - view.offset.y),
  };
  return { zoom, offset: clampOffset(offset, zoom, image, viewport) };
}

export function panBy(view: View, delta: Point, image: Size, viewport: Size): View {
  const offset = { x: view.offset.x + delta.x, y: view.offset.y + delta.y };
  return { zoom: view.zoom, offset: clampOffset(offset, view.zoom, image, viewport) };
}

/** The zoom factor of one wheel event; line and page deltas are turned into pixels first. */
export function wheelFactor(deltaY: number, deltaMode: number, viewportHeight: number): number {
  const pixels = deltaMode === 1 ? deltaY * 16 : deltaMode === 2 ? deltaY * viewportHeight : deltaY;
  return Math.exp(-WHEEL_RATE * pixels);
}

/** A double click zooms a fitted image in (at least to actual size) and fits any other. */
export function doubleClickZoom(fitted: boolean, fit: number): number {
  return fitted ? Math.max(1, 2.5 * fit) : fit;
}

/** The zoom level as shown: one decimal below 1 %, else a whole number. */
export function zoomPercentText(zoom: number): string {
  const percent = zoom * 100;
  return percent < 1 ? `${percent.toFixed(1)}%` : `${Math.round(percent)}%`;
}

/** Whether the zoomed image overhangs the viewport, so dragging pans it. */
export function canPan(zoom: number, image: Size, viewport: Size): boolean {
  return image.width * zoom - viewport.width > 1 || image.height * zoom - viewport.height > 1;
}
