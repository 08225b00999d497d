import { describe, expect, it } from 'vitest';
import {
  DEFAULT_URL_LIMIT,
  entriesToAdd,
  entryProblem,
  gibToBytes,
  newImportEntry,
  parseCsv,
  parseUrlImports,
  validateImport,
} from '../src/urlImport/importRules';

const entry = newImportEntry('https://files.example.com/data/a%20b.pdf');

describe('URL import entries', () => {
  it('takes its defaults from the URL', () => {
    expect(entry).toEqual({
      url: 'https://files.example.com/data/a%20b.pdf',
      path: 'a b.pdf',
      headers: {},
      replace: false,
      sha256: null,
      max_bytes: DEFAULT_URL_LIMIT,
      max_attempts: 3,
    });
    expect(newImportEntry('not a url').path).toBe('');
    expect(gibToBytes(0.5)).toBe(536_870_912);
  });

  it.each([
    [{ url: 'https://user:pw@example.com/a' }, 'Use an HTTP or HTTPS URL without embedded credentials.'],
    [{ url: 'ftp://example.com/a' }, 'Use an HTTP or HTTPS URL without embedded credentials.'],
    [{ url: 'https://example.com/a#part' }, 'Remove the URL fragment.'],
    [{ url: 'https://example.com/a b' }, 'URL contains whitespace/control characters or is too long.'],
    [{ url: '/relative' }, 'Enter a valid absolute HTTP or HTTPS URL.'],
    [{ max_attempts: 6, url: 'bad' }, 'Download attempts must be between 1 and 5.'],
    [{ max_attempts: 1.5 }, 'Download attempts must be between 1 and 5.'],
    [{ path: 'a//b' }, 'Enter a relative filename/path without empty or dot segments.'],
    [{ path: 'a/../b' }, 'Enter a relative filename/path without empty or dot segments.'],
    [{ path: 'a\\b' }, 'Enter a relative filename/path without empty or dot segments.'],
    [{ path: '' }, 'Enter a relative filename/path without empty or dot segments.'],
    [{ path: 'é'.repeat(513) }, 'Destination path exceeds 1,024 bytes.'],
    [{ max_bytes: 0 }, 'Size limit must be between 1 byte and 5 TiB.'],
    [{ max_bytes: 5_497_558_138_881 }, 'Size limit must be between 1 byte and 5 TiB.'],
    [{ sha256: 'abc' }, 'SHA-256 must contain 64 hexadecimal characters.'],
    [{ headers: [] as unknown as Record<string, string> }, 'Headers must be an object with at most 20 entries.'],
    [
      { headers: Object.fromEntries(Array.from({ length: 21 }, (_, i) => [`x-h${i}`, 'v'])) },
      'Headers must be an object with at most 20 entries.',
    ],
    [{ headers: { 'X-A': '1', 'x-a': '2' } }, 'Invalid or duplicate source header.'],
    [{ headers: { 'bad name': '1' } }, 'Invalid or duplicate source header.'],
    [{ headers: { 'X-A': 'a\nb' } }, 'Invalid or duplicate source header.'],
    [{ headers: { CoOkIe: 'a=b' } }, 'A source header is reserved by the downloader.'],
  ])('%j is refused', (fields, message) => {
    expect(validateImport({ ...entry, ...fields })).toBe(message);
  });

  it('accepts a full entry', () => {
    expect(
      validateImport({ ...entry, sha256: 'A'.repeat(64), headers: { Authorization: 'Bearer x' }, max_attempts: 5 }),
    ).toBe('');
  });

  it('checks typed headers, the full key and duplicates', () => {
    expect(entryProblem(entry, '{', '', [])).toBe('Headers must be a valid JSON object.');
    expect(entryProblem(entry, '', '', [])).toBe('');
    const prefix = `${'p'.repeat(999)}/`;
    expect(entryProblem({ ...entry, path: 'x'.repeat(30) }, '{}', prefix, [])).toBe('Full destination key exceeds 1,024 bytes.');
    expect(entryProblem(entry, '{}', '', ['a b.pdf'])).toBe('Duplicate destination path. Rename or remove this entry.');
  });
});

describe('reading import lists', () => {
  it('reads CSV quoting', () => {
    expect(parseCsv('a,"b,""c"""\r\n\r\n,\n"x"')).toEqual([['a', 'b,"c"'], ['x']]);
    expect(() => parseCsv('a,"b"c')).toThrow('Malformed CSV quoting.');
    expect(() => parseCsv('a,b"c')).toThrow('Malformed CSV quoting.');
    expect(() => parseCsv('a,"b')).toThrow('CSV has an unclosed quoted field.');
  });

  it('reads CSV files by their header', () => {
    const [first] = parseUrlImports(
      '\uFEFF url , path ,replace,max_bytes,headers\nhttps://e.com/x,dir/y.bin,true,10,"{""X-A"":""1""}"\n',
      'csv',
    );
    expect(first).toMatchObject({ url: 'https://e.com/x', path: 'dir/y.bin', replace: true, max_bytes: 10, headers: { 'X-A': '1' } });
    expect(parseUrlImports('url,sha256\nhttps://e.com/x,', 'csv')[0]!.sha256).toBeNull();
    expect(() => parseUrlImports('url,path\nhttps://e.com/x,a,b', 'csv')).toThrow('CSV row 2 has the wrong number of columns.');
    expect(() => parseUrlImports('url,url\nhttps://e.com/x,y', 'csv')).toThrow('CSV requires a unique url column.');
    expect(() => parseUrlImports('path\nx', 'csv')).toThrow('CSV requires a unique url column.');
    expect(() => parseUrlImports('url,replace\nhttps://e.com/x,yes', 'csv')).toThrow('CSV replace must be true or false.');
  });

  it('reads JSON and plain text', () => {
    expect(parseUrlImports('["https://e.com/a", {"url": "https://e.com/b", "sha256": ""}]', 'json').map((e) => e.path)).toEqual([
      'a',
      'b',
    ]);
    expect(parseUrlImports('[{"url": "https://e.com/b", "sha256": ""}]', 'json')[0]!.sha256).toBeNull();
    expect(() => parseUrlImports('{"url": "x"}', 'json')).toThrow('JSON must be an array of URLs or file objects.');
    expect(() => parseUrlImports('[', 'json')).toThrow('JSON must be an array of URLs or file objects.');
    expect(() => parseUrlImports('[[1]]', 'json')).toThrow('Each entry must be a URL string or an object.');
    expect(() => parseUrlImports('[{"url": "x", "size": 1}]', 'json')).toThrow('Unknown import field.');
    expect(() => parseUrlImports('[{"url": 1}]', 'json')).toThrow('URL and destination path must be text.');
    expect(() => parseUrlImports('[{"url": "x", "replace": "yes"}]', 'json')).toThrow('replace must be true or false.');
    expect(() => parseUrlImports('[{"url": "x", "sha256": 5}]', 'json')).toThrow('sha256 must be text.');
    expect(parseUrlImports(' https://e.com/a \r\n\r\nhttps://e.com/b\n', 'text').map((e) => e.url)).toEqual([
      'https://e.com/a',
      'https://e.com/b',
    ]);
    const lines = Array.from({ length: 501 }, (_, i) => `https://e.com/${i}`).join('\n');
    expect(() => parseUrlImports(lines, 'text')).toThrow('Import between 1 and 500 URLs at a time.');
    expect(() => parseUrlImports('\n \n', 'text')).toThrow('Import between 1 and 500 URLs at a time.');
    expect(() => parseUrlImports('x'.repeat(2_097_153), 'text')).toThrow('Import file exceeds 2 MiB.');
  });

  it('adds to the list within the batch limit and the replace rule', () => {
    const many = Array.from({ length: 300 }, (_, i) => newImportEntry(`https://e.com/${i}`));
    expect(() => entriesToAdd(many, 250, null)).toThrow('At most 500 files per batch.');
    const replace = { initialPath: 'in/x.bin', initialLimits: { max_bytes: 7, sha256: null, max_attempts: null } };
    expect(entriesToAdd([entry], 0, replace)[0]).toMatchObject({ path: 'in/x.bin', max_bytes: 7, max_attempts: 3 });
    expect(() => entriesToAdd([entry], 1, replace)).toThrow('Add one replacement source URL for this file.');
    expect(() => entriesToAdd([entry, entry], 0, replace)).toThrow('Add one replacement source URL for this file.');
  });
});
