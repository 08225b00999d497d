/** Lifetimes of presigned URLs: the choices offered, the seconds they stand for, and their texts. */
import { counted, msg, t } from '../i18n/translate';

export const MAX_PRESIGN_SECONDS = 604_800;

export const PRESIGN_PRESETS = [
  { label: msg('15 minutes'), seconds: 900 },
  { label: msg('1 hour'), seconds: 3600 },
  { label: msg('6 hours'), seconds: 21_600 },
  { label: msg('12 hours'), seconds: 43_200 },
  { label: msg('24 hours'), seconds: 86_400 },
  { label: msg('7 days'), seconds: 604_800 },
] as const;

export type DurationUnit = 'seconds' | 'minutes' | 'hours' | 'days';

export const DURATION_UNITS: Array<{ unit: DurationUnit; label: string; seconds: number }> = [
  { unit: 'seconds', label: msg('Seconds'), seconds: 1 },
  { unit: 'minutes', label: msg('Minutes'), seconds: 60 },
  { unit: 'hours', label: msg('Hours'), seconds: 3600 },
  { unit: 'days', label: msg('Days'), seconds: 86_400 },
];

/** The seconds of a custom lifetime: the typed number's integer part times the unit (0 for no number). */
export function customSeconds(typed: string, unit: DurationUnit): number {
  const number = Number.parseFloat(typed);
  const whole = Number.isFinite(number) ? Math.trunc(number) : 0;
  return whole * (DURATION_UNITS.find((u) => u.unit === unit)?.seconds ?? 1);
}

/** Null when the lifetime can be requested, else why not. */
export function presignSecondsProblem(seconds: number): string | null {
  if (!(seconds > 0)) return msg('Expiry time must be greater than 0');
  if (seconds > MAX_PRESIGN_SECONDS) return msg('Expiry cannot exceed 7 days (604800 seconds) for most AWS credential types');
  return null;
}

/** A lifetime in its largest fitting unit, rounded (halves upwards). */
export function durationText(seconds: number): string {
  const [count, singular, plural] =
    seconds < 60
      ? [seconds, msg('{count} second'), msg('{count} seconds')]
      : seconds < 3600
        ? [Math.round(seconds / 60), msg('{count} minute'), msg('{count} minutes')]
        : seconds < 86_400
          ? [Math.round(seconds / 3600), msg('{count} hour'), msg('{count} hours')]
          : [Math.round(seconds / 86_400), msg('{count} day'), msg('{count} days')];
  return t(counted(count, singular, plural), { count });
}
