/** Files dragged onto the window from the desktop: which folder they would land in, and the upload on drop. */
import { Box, Typography } from '@mui/material';
import { useEffect, useRef, useState } from 'react';
import { hostFunctions, type DragDropEvent } from '../ipc/host';
import { MONO_FONT } from './theme';

/** Marks a folder row as a drop target; its value is the folder's prefix. */
export const DROP_FOLDER_ATTRIBUTE = 'data-drop-folder';

export const DROP_HOVER_ATTRIBUTE = 'data-drop-hover';

export interface DropTarget {
  prefix: string;
  onRow: boolean;
}

function dropRowAt(position: { x: number; y: number }): HTMLElement | null {
  const ratio = window.devicePixelRatio || 1;
  const element = document.elementFromPoint(position.x / ratio, position.y / ratio);
  return element?.closest<HTMLElement>(`[${DROP_FOLDER_ATTRIBUTE}]`) ?? null;
}

function dialogOpen(): boolean {
  return document.querySelector('[role="dialog"]') !== null;
}

export function useDropUpload(options: {
  enabled: boolean;
  prefix: string;
  onDrop(prefix: string, paths: string[]): void;
}): DropTarget | null {
  const [target, setTarget] = useState<DropTarget | null>(null);
  const hovered = useRef<HTMLElement | null>(null);
  const latest = useRef(options);
  latest.current = options;

  useEffect(() => {
    if (!options.enabled) return;
    const onDragDrop = hostFunctions()?.onDragDrop;
    if (!onDragDrop) {
      console.warn('Drag and drop is not available:', 'the window offers no file drops');
      return;
    }
    const highlight = (row: HTMLElement | null) => {
      if (hovered.current === row) return;
      hovered.current?.removeAttribute(DROP_HOVER_ATTRIBUTE);
      row?.setAttribute(DROP_HOVER_ATTRIBUTE, '');
      hovered.current = row;
    };
    const publish = (next: DropTarget | null) =>
      setTarget((shown) => (shown?.prefix === next?.prefix && shown?.onRow === next?.onRow ? shown : next));
    const targetAt = (event: DragDropEvent): DropTarget => {
      const row = dropRowAt(event.position);
      highlight(row);
      const folder = row?.getAttribute(DROP_FOLDER_ATTRIBUTE);
      return folder ? { prefix: folder, onRow: true } : { prefix: latest.current.prefix, onRow: false };
    };
    let unlisten: () => void = () => {};
    try {
      unlisten = onDragDrop((event) => {
        if (event.type === 'leave' || dialogOpen()) {
          highlight(null);
          publish(null);
          return;
        }
        const found = targetAt(event);
        if (event.type === 'drop') {
          highlight(null);
          publish(null);
          if (event.paths.length) latest.current.onDrop(found.prefix, event.paths);
          return;
        }
        publish(found);
      });
    } catch (error) {
      console.warn('Drag and drop is not available:', error);
    }
    return () => {
      unlisten();
      highlight(null);
      setTarget(null);
    };
  }, [options.enabled]);

  return target;
}

/** The overlay over a page while files are dragged over it: what dropping does, and where to. */
export function DropOverlay({ title, place }: { title: string; place: string }) {
  return (
    <Box
      sx={{
        position: 'absolute',
        inset: 0,
        pointerEvents: 'none',
        border: 3,
        borderStyle: 'dashed',
        borderColor: 'primary.main',
        bgcolor: 'action.hover',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 1,
      }}
    >
      <Typography variant="h6">{title}</Typography>
      <Typography sx={{ fontFamily: MONO_FONT }}>{place}</Typography>
    </Box>
  );
}
