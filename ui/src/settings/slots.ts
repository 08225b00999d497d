/** What the settings page shows of other features; the app frame fills these slots. */
import { createSlot } from '../common/slot';

/** The cloud account's section. */
export const accountSettingsSlot = createSlot<object>('AccountSettings');
/** The updater's section. */
export const updateSettingsSlot = createSlot<object>('UpdateSettings');
