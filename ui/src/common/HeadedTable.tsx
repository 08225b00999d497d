/** A small table with one row of column titles: outlined on a page, bare inside a dialog. */
import { Checkbox, Paper, Table, TableBody, TableCell, TableContainer, TableHead, TableRow, type TableCellProps } from '@mui/material';
import type { ReactNode } from 'react';

/** A column's title, with its alignment or padding where they are not the default. */
export type Column = string | { title: ReactNode; align?: TableCellProps['align']; padding?: TableCellProps['padding'] };

export interface HeadedTableProps {
  label?: string;
  columns: readonly Column[];
  /** In an outlined frame, as a page shows it. */
  framed?: boolean;
  /** The body's rows. */
  children: ReactNode;
}

export function HeadedTable({ label, columns, framed = false, children }: HeadedTableProps) {
  const table = (
    <Table size="small" aria-label={label}>
      <TableHead>
        <TableRow>
          {columns.map((column, index) =>
            typeof column === 'string' ? (
              <TableCell key={index}>{column}</TableCell>
            ) : (
              <TableCell key={index} align={column.align} padding={column.padding}>
                {column.title}
              </TableCell>
            ),
          )}
        </TableRow>
      </TableHead>
      <TableBody>{children}</TableBody>
    </Table>
  );
  return framed ? (
    <TableContainer component={Paper} variant="outlined">
      {table}
    </TableContainer>
  ) : (
    table
  );
}

/** The head's box that selects every row shown, or none; partly ticked while some are selected. */
export function SelectAllCheckbox({ rows, selected, onToggle, label }: { rows: number; selected: number; onToggle(): void; label: string }) {
  const all = rows > 0 && selected === rows;
  return (
    <Checkbox size="small" checked={all} indeterminate={selected > 0 && !all} onChange={onToggle} slotProps={{ input: { 'aria-label': label } }} />
  );
}
