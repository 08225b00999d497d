/** What the transfer views show of other features; the app frame fills these slots. */
import { createSlot } from '../common/slot';
import type { TransferJob } from '../ipc/records';

/** On a finished upload that did not complete: editing a URL import's source and queueing it again. */
export const importSourceSlot = createSlot<{ job: TransferJob }>('ImportSourceButton');
