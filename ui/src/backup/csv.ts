/** The one CSV writer of the page. */

export type CsvCell = string | number | null | undefined;

// A spreadsheet reads a cell that starts like this as a formula; the apostrophe keeps it text.
const FORMULA_START = /^[=+\-@\t\r]/;

function cell(value: CsvCell): string {
  let text = value === null || value === undefined ? '' : String(value);
  if (FORMULA_START.test(text)) text = `'${text}`;
  return `"${text.replace(/"/g, '""')}"`;
}

/** A byte-order mark, then every row as quoted cells, each row ended by CR LF. */
export function csvText(rows: readonly (readonly CsvCell[])[]): string {
  return `\uFEFF${rows.map((row) => `${row.map(cell).join(',')}\r\n`).join('')}`;
}
