/** A small table with one row of column titles: outlined on a page, bare inside a dialog. */
import { Paper, Table, TableBody, TableCell, TableContainer, TableHead, TableRow, type TableCellProps } from '@mui/material';
import type { ReactNode } from 'react';

/** A column's title, with its alignment where it is not the default. */
export type Column = string | { title: string; align: TableCellProps['align'] };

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
              <TableCell key={index} align={column.align}>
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
