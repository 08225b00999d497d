/** A select over a fixed list of choices whose labels are texts still to translate. */
import { MenuItem, TextField, type SxProps, type Theme } from '@mui/material';
import type { ReactNode } from 'react';
import { useT } from '../i18n/translate';

export interface Choice<V extends string | number> {
  value: V;
  label: string;
}

export interface ChoiceFieldProps<V extends string | number> {
  label: string;
  value: V;
  choices: ReadonlyArray<Choice<V>>;
  onChange(value: NoInfer<V>): void;
  size?: 'small' | 'medium';
  sx?: SxProps<Theme>;
  /** Options after the listed ones, their labels already translated. */
  children?: ReactNode;
}

export function ChoiceField<V extends string | number>({ label, value, choices, onChange, size = 'small', sx, children }: ChoiceFieldProps<V>) {
  const t = useT();
  return (
    <TextField
      select
      size={size}
      label={label}
      value={value}
      // A listed choice is answered with its own value (a number stays a number).
      onChange={(event) => onChange(choices.find((choice) => String(choice.value) === String(event.target.value))?.value ?? (event.target.value as V))}
      sx={sx}
    >
      {choices.map((choice) => (
        <MenuItem key={String(choice.value)} value={choice.value}>
          {t(choice.label)}
        </MenuItem>
      ))}
      {children}
    </TextField>
  );
}
