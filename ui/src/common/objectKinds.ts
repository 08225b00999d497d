/** What kind of content an object holds, decided from its name and, when known, its content type. */

export type ObjectKind = 'image' | 'audio' | 'video' | 'pdf' | 'text' | 'binary';

const IMAGE = new Set(['jpg', 'jpeg', 'png', 'gif', 'webp', 'svg', 'ico', 'bmp', 'tiff']);
const AUDIO = new Set(['mp3', 'wav', 'flac', 'aac', 'm4a', 'opus', 'oga']);
const VIDEO = new Set(['mp4', 'webm', 'ogg', 'mov', 'mkv', 'avi']);
const BINARY = new Set([
  'zip', 'tar', 'gz', 'tgz', 'bz2', 'xz', '7z', 'rar', 'woff', 'woff2', 'ttf', 'otf', 'eot', 'exe', 'dll', 'so',
  'dylib', 'bin', 'iso', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'parquet', 'avro', 'orc', 'feather',
]);
const TEXT_TYPES = new Set([
  'application/json', 'application/ld+json', 'application/yaml', 'application/x-yaml', 'text/yaml', 'text/x-yaml',
  'application/xml', 'text/xml', 'application/javascript', 'text/javascript', 'application/x-javascript',
  'application/toml', 'application/x-toml', 'application/x-sh', 'application/x-shellscript',
  'application/x-httpd-php', 'application/x-ndjson', 'application/x-terraform', 'application/x-hcl',
  'application/vnd.hashicorp.hcl', 'application/x-empty',
]);

/** The last "/" segment of a key; the key itself when that is empty (a folder key). */
export function getObjectName(key: string): string {
  return key.split('/').pop() || key;
}

/** The lower-case text after the last "."; none for "notes" or ".env". */
export function getObjectExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

function mediaType(contentType: string | null | undefined): string {
  return (contentType ?? '').split(';')[0]!.trim().toLowerCase();
}

function kindOfMediaType(type: string): ObjectKind | null {
  if (type.startsWith('image/')) return 'image';
  if (type.startsWith('audio/')) return 'audio';
  if (type.startsWith('video/')) return 'video';
  if (type === 'application/pdf') return 'pdf';
  if (type.startsWith('text/') || /\+(json|xml|yaml)$/.test(type) || TEXT_TYPES.has(type)) return 'text';
  return null;
}

export function getObjectKind(name: string, contentType?: string | null): ObjectKind {
  const byType = kindOfMediaType(mediaType(contentType));
  if (byType) return byType;
  const extension = getObjectExtension(name);
  if (IMAGE.has(extension)) return 'image';
  if (AUDIO.has(extension)) return 'audio';
  if (VIDEO.has(extension)) return 'video';
  if (extension === 'pdf') return 'pdf';
  if (BINARY.has(extension)) return 'binary';
  return 'text';
}

export function canObjectBePreviewed(name: string, contentType?: string | null): boolean {
  return getObjectKind(name, contentType) !== 'binary';
}

export function canObjectBeEdited(name: string, contentType?: string | null): boolean {
  return getObjectKind(name, contentType) === 'text';
}

const LANGUAGE_BY_EXTENSION: Record<string, string> = {};
for (const [language, extensions] of Object.entries({
  javascript: ['js', 'jsx'],
  typescript: ['ts', 'tsx'],
  python: ['py'],
  rust: ['rs'],
  markdown: ['md', 'markdown'],
  shell: ['sh', 'bash', 'zsh', 'fish'],
  yaml: ['yml', 'yaml'],
  json: ['json', 'lock'],
  xml: ['xml', 'svg'],
  html: ['html'],
  css: ['css', 'scss', 'less', 'sass'],
  sql: ['sql'],
  java: ['java'],
  cpp: ['cpp', 'c', 'h', 'hpp'],
  csharp: ['cs'],
  go: ['go'],
  dockerfile: ['dockerfile'],
  lua: ['lua'],
  ruby: ['rb'],
  php: ['php'],
  ini: ['ini', 'conf', 'cfg', 'properties', 'env', 'toml'],
  bat: ['bat', 'cmd', 'ps1'],
  kotlin: ['kt', 'kts'],
  swift: ['swift'],
  scala: ['scala'],
  perl: ['pl'],
  graphql: ['graphql', 'gql'],
  hcl: ['tf', 'hcl'],
  r: ['r'],
})) {
  for (const extension of extensions) LANGUAGE_BY_EXTENSION[extension] = language;
}

/** The code editor's language for an object. */
export function getEditorLanguage(name: string, contentType?: string | null): string {
  const type = mediaType(contentType);
  if (type.endsWith('json')) return 'json';
  if (type.endsWith('yaml')) return 'yaml';
  if (type === 'application/xml' || type === 'text/xml') return 'xml';
  if (type === 'application/toml' || type === 'application/x-toml') return 'ini';
  return LANGUAGE_BY_EXTENSION[getObjectExtension(name)] ?? 'plaintext';
}
