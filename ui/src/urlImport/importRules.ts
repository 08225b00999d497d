/** Rules of URL import entries: defaults, checks, and reading lists of URLs from text, CSV or JSON. */
import type { UrlImportEntry } from '../ipc/records';
import { msg, t } from '../i18n/translate';
import { validateHttpUrl } from '../common/urlRule';

export const DEFAULT_URL_LIMIT = 53_687_091_200;
export const MAX_MANIFEST_BYTES = 2_097_152;
export const MAX_URL_IMPORTS = 500;
export const MAX_URL_LIMIT = 5_497_558_138_880;
const MAX_PATH_BYTES = 1024;
const MAX_HEADERS = 20;
const MAX_HEADER_VALUE = 8192;
const FIELDS = ['url', 'path', 'headers', 'replace', 'sha256', 'max_bytes', 'max_attempts'];
const RESERVED_HEADERS = new Set([
  'host', 'connection', 'content-length', 'transfer-encoding', 'range', 'if-range', 'accept-encoding',
  'proxy-authorization', 'proxy-connection', 'cookie', 'upgrade', 'te', 'trailer',
]);
const HEADER_NAME = /^[A-Za-z0-9!#$%&'*+.^_`|~-]+$/;

/** Thrown for a list or entry that cannot be read; its message is shown as it is. */
export class ImportError extends Error {}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

/** The last segment of the URL's path, percent-decoded; empty when the URL cannot be read. */
export function defaultPath(url: string): string {
  try {
    const segment = new URL(url).pathname.split('/').pop() ?? '';
    return decodeURIComponent(segment);
  } catch {
    return '';
  }
}

export function newImportEntry(url: string, fields: Partial<UrlImportEntry> = {}): UrlImportEntry {
  return {
    url,
    path: defaultPath(url),
    headers: {},
    replace: false,
    sha256: null,
    max_bytes: DEFAULT_URL_LIMIT,
    max_attempts: 3,
    ...fields,
  };
}

function headersProblem(headers: unknown): string {
  if (typeof headers !== 'object' || headers === null || Array.isArray(headers) || Object.keys(headers).length > MAX_HEADERS)
    return msg('Headers must be an object with at most 20 entries.');
  const seen = new Set<string>();
  for (const [name, value] of Object.entries(headers)) {
    const lower = name.toLowerCase();
    if (
      seen.has(lower) ||
      !HEADER_NAME.test(name) ||
      typeof value !== 'string' ||
      /[\r\n\0]/.test(value) ||
      value.length > MAX_HEADER_VALUE
    )
      return msg('Invalid or duplicate source header.');
    seen.add(lower);
    if (RESERVED_HEADERS.has(lower)) return msg('A source header is reserved by the downloader.');
  }
  return '';
}

function pathIsBad(path: string): boolean {
  // eslint-disable-next-line no-control-regex -- control characters are what this refuses
  return path === '' || /[\\\u0000-\u001f\u007f]/.test(path) || path.split('/').some((part) => part === '' || part === '.' || part === '..');
}

/** An empty text when the entry may be queued, else the first problem. */
export function validateImport(entry: UrlImportEntry): string {
  if (!Number.isInteger(entry.max_attempts) || entry.max_attempts < 1 || entry.max_attempts > 5)
    return msg('Download attempts must be between 1 and 5.');
  const urlProblem = validateHttpUrl(entry.url);
  if (urlProblem) return urlProblem;
  if (pathIsBad(entry.path)) return msg('Enter a relative filename/path without empty or dot segments.');
  if (utf8Length(entry.path) > MAX_PATH_BYTES) return msg('Destination path exceeds 1,024 bytes.');
  if (!Number.isSafeInteger(entry.max_bytes) || entry.max_bytes <= 0 || entry.max_bytes > MAX_URL_LIMIT)
    return msg('Size limit must be between 1 byte and 5 TiB.');
  if (entry.sha256 !== null && !/^[0-9a-fA-F]{64}$/.test(entry.sha256))
    return msg('SHA-256 must contain 64 hexadecimal characters.');
  return headersProblem(entry.headers);
}

/** The cells of each record; a record whose cells are all empty is dropped. */
export function parseCsv(text: string): string[][] {
  const records: string[][] = [];
  let record: string[] = [];
  let cell = '';
  let cellStarted = false; // the cell has any character, so a quote may no longer open it
  let quoted = false; // inside a quoted cell
  let closed = false; // after a quoted cell's closing quote
  const endCell = () => {
    record.push(cell);
    cell = '';
    cellStarted = false;
    closed = false;
  };
  const endRecord = () => {
    endCell();
    if (record.some((c) => c !== '')) records.push(record);
    record = [];
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    if (quoted) {
      if (c !== '"') cell += c;
      else if (text[i + 1] === '"') {
        cell += '"';
        i++;
      } else {
        quoted = false;
        closed = true;
      }
      continue;
    }
    if (c === ',') endCell();
    else if (c === '\n') endRecord();
    else if (c === '\r') {
      endRecord();
      if (text[i + 1] === '\n') i++;
    } else if (closed) throw new ImportError(t('Malformed CSV quoting.'));
    else if (c === '"') {
      if (cellStarted) throw new ImportError(t('Malformed CSV quoting.'));
      quoted = true;
      cellStarted = true;
    } else {
      cell += c;
      cellStarted = true;
    }
  }
  if (quoted) throw new ImportError(t('CSV has an unclosed quoted field.'));
  if (cellStarted || record.length > 0) endRecord();
  return records;
}

const DROPPED_WHEN_EMPTY = new Set(['path', 'sha256', 'headers', 'replace', 'max_bytes', 'max_attempts']);

function csvItems(text: string): unknown[] {
  const [header, ...rows] = parseCsv(text);
  const names = (header ?? []).map((name) => name.trim());
  if (!names.includes('url') || new Set(names).size !== names.length)
    throw new ImportError(t('CSV requires a unique url column.'));
  return rows.map((cells, index) => {
    if (cells.length !== names.length)
      throw new ImportError(t('CSV row {row} has the wrong number of columns.', { row: index + 2 }));
    const item: Record<string, unknown> = {};
    names.forEach((name, column) => {
      const value = cells[column]!;
      if (value === '' && DROPPED_WHEN_EMPTY.has(name)) return;
      if (name === 'headers') item.headers = parseJson(value, msg('Headers must be a valid JSON object.'));
      else if (name === 'replace') {
        if (value !== 'true' && value !== 'false') throw new ImportError(t('CSV replace must be true or false.'));
        item.replace = value === 'true';
      } else if (name === 'max_bytes' || name === 'max_attempts') item[name] = Number(value);
      else item[name] = value;
    });
    return item;
  });
}

function parseJson(text: string, problem: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    throw new ImportError(t(problem));
  }
}

function normalise(item: unknown): UrlImportEntry {
  if (typeof item === 'string') return newImportEntry(item);
  if (typeof item !== 'object' || item === null || Array.isArray(item))
    throw new ImportError(t('Each entry must be a URL string or an object.'));
  const fields = item as Record<string, unknown>;
  if (Object.keys(fields).some((name) => !FIELDS.includes(name)))
    throw new ImportError(t('Unknown import field. Use url, path, headers, replace, sha256, max_bytes or max_attempts.'));
  if (typeof fields.url !== 'string' || (fields.path !== undefined && typeof fields.path !== 'string'))
    throw new ImportError(t('URL and destination path must be text.'));
  if (fields.replace !== undefined && typeof fields.replace !== 'boolean')
    throw new ImportError(t('replace must be true or false.'));
  if (fields.sha256 !== undefined && fields.sha256 !== null && typeof fields.sha256 !== 'string')
    throw new ImportError(t('sha256 must be text.'));
  const entry = newImportEntry(fields.url);
  if (fields.path !== undefined) entry.path = fields.path as string;
  if (fields.headers !== undefined) entry.headers = fields.headers as Record<string, string>;
  if (fields.replace !== undefined) entry.replace = fields.replace as boolean;
  if (fields.sha256 !== undefined) entry.sha256 = (fields.sha256 as string | null) || null;
  if (fields.max_bytes !== undefined) entry.max_bytes = fields.max_bytes as number;
  if (fields.max_attempts !== undefined) entry.max_attempts = fields.max_attempts as number;
  return entry;
}

/** Reads a list of imports: kind "json", "csv", or anything else for one URL per line. */
export function parseUrlImports(input: string, kind: string): UrlImportEntry[] {
  if (utf8Length(input) > MAX_MANIFEST_BYTES) throw new ImportError(t('Import file exceeds 2 MiB.'));
  const text = input.replace(/^\uFEFF/, '');
  let items: unknown[];
  if (kind === 'json') {
    const parsed = parseJson(text, msg('JSON must be an array of URLs or file objects.'));
    if (!Array.isArray(parsed)) throw new ImportError(t('JSON must be an array of URLs or file objects.'));
    items = parsed;
  } else if (kind === 'csv') items = csvItems(text);
  else items = text.split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== '');
  if (items.length < 1 || items.length > MAX_URL_IMPORTS)
    throw new ImportError(t('Import between 1 and {count} URLs at a time.', { count: MAX_URL_IMPORTS }));
  return items.map(normalise);
}

/** The check shown under one entry of the editor's list, with its headers still as typed. */
export function entryProblem(entry: UrlImportEntry, headersText: string, prefix: string, otherPaths: string[]): string {
  let headers: unknown = {};
  if (headersText.trim() !== '') {
    try {
      headers = JSON.parse(headersText) as unknown;
    } catch {
      return msg('Headers must be a valid JSON object.');
    }
  }
  const problem = validateImport({ ...entry, headers: headers as Record<string, string> });
  if (problem) return problem;
  if (utf8Length(prefix + entry.path) > MAX_PATH_BYTES) return msg('Full destination key exceeds 1,024 bytes.');
  if (otherPaths.includes(entry.path)) return msg('Duplicate destination path. Rename or remove this entry.');
  return '';
}

export interface ReplaceMode {
  initialPath: string;
  initialLimits: { max_bytes: number; sha256: string | null; max_attempts?: number | null };
}

/** The entries to add to a list of `listed` entries, or the reason they cannot be added. */
export function entriesToAdd(added: UrlImportEntry[], listed: number, replace: ReplaceMode | null): UrlImportEntry[] {
  if (added.length + listed > MAX_URL_IMPORTS)
    throw new ImportError(t('At most {count} files per batch.', { count: MAX_URL_IMPORTS }));
  if (!replace) return added;
  if (added.length !== 1 || listed !== 0) throw new ImportError(t('Add one replacement source URL for this file.'));
  const limits = replace.initialLimits;
  return added.map((entry) => ({
    ...entry,
    path: replace.initialPath,
    max_bytes: limits.max_bytes,
    sha256: limits.sha256,
    max_attempts: limits.max_attempts ?? 3,
  }));
}

/** A typed size limit in GiB as whole bytes. */
export function gibToBytes(gib: number): number {
  return Math.round(gib * 1_073_741_824);
}
