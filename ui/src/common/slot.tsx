/**
 * A place where one feature's page draws a part that another feature owns. Features never import
 * each other: the page's feature declares the slot, and the app frame fills it before the page is
 * drawn.
 */
import { createElement, type ComponentType, type LazyExoticComponent } from 'react';

export type SlotPart<P extends object> = ComponentType<P> | LazyExoticComponent<ComponentType<P>>;

export interface Slot<P extends object> {
  fill(part: SlotPart<P>): void;
  /** The part, or nothing while the slot is empty. */
  Render: ComponentType<P>;
}

export function createSlot<P extends object>(name: string): Slot<P> {
  let part: SlotPart<P> | null = null;
  function Render(props: P) {
    return part ? createElement(part as ComponentType<P>, props) : null;
  }
  Render.displayName = name;
  return {
    fill: (next) => {
      part = next;
    },
    Render,
  };
}
