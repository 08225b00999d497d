/** The guide's small markdown dialect: chapters and sections with ids, blocks and inline marks. */

export type Inline =
  | { type: 'text'; text: string }
  | { type: 'strong'; children: Inline[] }
  | { type: 'em'; children: Inline[] }
  | { type: 'code'; text: string }
  | { type: 'link'; href: string; children: Inline[] }
  | { type: 'ui'; text: string; values: Record<string, string> }
  | { type: 'keys'; keys: string[] };

export type CalloutKind = 'tip' | 'note' | 'warning';

export type Block =
  | { type: 'paragraph'; content: Inline[] }
  | { type: 'heading'; content: Inline[] }
  | { type: 'code'; text: string }
  | { type: 'image'; caption: string; name: string }
  | { type: 'callout'; kind: CalloutKind; blocks: Block[] }
  | { type: 'table'; header: Inline[][]; rows: Inline[][][] }
  | { type: 'list'; ordered: boolean; start: number; items: Block[][] };

export interface GuideSection {
  id: string;
  title: string;
  number: string;
  chapterId: string;
  blocks: Block[];
}

export interface GuideChapter {
  id: string;
  title: string;
  number: number;
  sections: GuideSection[];
}

export type Guide = GuideChapter[];

/** The features a guide text may switch on and off. */
export const GUIDE_FEATURES = ['server-images'] as const;
export type GuideFeatures = Partial<Record<(typeof GUIDE_FEATURES)[number], boolean>>;

const IF_LINE = /^<!--\s*if\s+(\S+)\s*-->$/;
const END_LINE = /^<!--\s*end\s*-->$/;

/** Keeps the lines of the blocks whose feature matches, then drops every other comment. */
function applyConditions(markdown: string, features: GuideFeatures): string {
  const kept: string[] = [];
  let open: { name: string; keep: boolean } | null = null;
  for (const line of markdown.split(/\r?\n/)) {
    const trimmed = line.trim();
    const start = IF_LINE.exec(trimmed);
    if (start) {
      const name = start[1]!;
      if (open) throw new Error(`<!-- if ${name} --> inside another <!-- if -->`);
      const negated = name.startsWith('!');
      const feature = negated ? name.slice(1) : name;
      if (!(GUIDE_FEATURES as readonly string[]).includes(feature)) throw new Error(`Unknown feature in <!-- if ${name} -->`);
      const on = features[feature as keyof GuideFeatures] === true;
      open = { name, keep: negated ? !on : on };
      continue;
    }
    if (END_LINE.test(trimmed)) {
      if (!open) throw new Error('<!-- end --> without <!-- if -->');
      open = null;
      continue;
    }
    if (!open || open.keep) kept.push(line);
  }
  if (open) throw new Error('<!-- if --> without <!-- end -->');
  return kept.join('\n').replace(/<!--[\s\S]*?-->/g, '');
}

// ---- inline marks ----

function uiMark(body: string): Inline {
  if (body.startsWith('key:')) {
    const rest = body.slice(4);
    const keys = rest.trim() === '+' ? ['+'] : rest.split('+').map((key) => key.trim());
    return { type: 'keys', keys };
  }
  const [text = '', ...pairs] = body.split('|');
  const values: Record<string, string> = {};
  for (const pair of pairs) {
    const at = pair.indexOf('=');
    if (at > 0) values[pair.slice(0, at).trim()] = pair.slice(at + 1).trim();
  }
  return { type: 'ui', text: text.trim(), values };
}

/** The inline marks of one line of text. */
export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  let plain = '';
  const flush = () => {
    if (plain) out.push({ type: 'text', text: plain });
    plain = '';
  };
  let i = 0;
  while (i < text.length) {
    const rest = text.slice(i);
    if (rest.startsWith('[[')) {
      const end = text.indexOf(']]', i + 2);
      if (end > i + 2) {
        flush();
        out.push(uiMark(text.slice(i + 2, end)));
        i = end + 2;
        continue;
      }
    }
    if (rest.startsWith('`')) {
      const end = text.indexOf('`', i + 1);
      if (end > i) {
        flush();
        out.push({ type: 'code', text: text.slice(i + 1, end) });
        i = end + 1;
        continue;
      }
    }
    if (rest.startsWith('**')) {
      const end = text.indexOf('**', i + 2);
      if (end > i + 2) {
        flush();
        out.push({ type: 'strong', children: parseInline(text.slice(i + 2, end)) });
        i = end + 2;
        continue;
      }
    }
    if (rest.startsWith('*') && rest.length > 1 && !/\s/.test(rest[1]!)) {
      let end = text.indexOf('*', i + 1);
      while (end > 0 && text[end + 1]! === '*') end = text.indexOf('*', end + 2);
      if (end > i + 1 && !/\s/.test(text[end - 1]!)) {
        flush();
        out.push({ type: 'em', children: parseInline(text.slice(i + 1, end)) });
        i = end + 1;
        continue;
      }
    }
    if (rest.startsWith('[')) {
      const link = /^\[([^\]]+)\]\(([^)\s]+)\)/.exec(rest);
      if (link) {
        flush();
        out.push({ type: 'link', href: link[2]!, children: parseInline(link[1]!) });
        i += link[0]!.length;
        continue;
      }
    }
    plain += text[i]!;
    i += 1;
  }
  flush();
  return out;
}

// ---- blocks ----

const indentOf = (line: string) => line.length - line.trimStart().length;
const blank = (line: string) => line.trim() === '';

function dedent(lines: string[]): string[] {
  const depth = Math.min(...lines.filter((l) => !blank(l)).map(indentOf));
  return Number.isFinite(depth) ? lines.map((l) => l.slice(Math.min(depth, indentOf(l)))) : lines;
}

const LIST_ITEM = /^(\s*)([-*]|\d+\.)\s+(.*)$/;
const IMAGE_LINE = /^!\[([^\]]*)\]\(([^)\s]+)\)$/;
const SEPARATOR_CELL = /^:?-{3,}:?$/;

/** Cells of a table row, split on bars that are not escaped as "\|". */
function tableCells(line: string): string[] {
  let body = line.trim();
  if (body.startsWith('|')) body = body.slice(1);
  if (body.endsWith('|') && !body.endsWith('\\|')) body = body.slice(0, -1);
  const cells: string[] = [];
  let cell = '';
  for (let i = 0; i < body.length; i += 1) {
    if (body[i]! === '\\' && body[i + 1]! === '|') {
      cell += '|';
      i += 1;
    } else if (body[i]! === '|') {
      cells.push(cell.trim());
      cell = '';
    } else cell += body[i]!;
  }
  cells.push(cell.trim());
  return cells;
}

function startsBlock(line: string): boolean {
  const trimmed = line.trim();
  return (
    trimmed.startsWith('###') ||
    trimmed.startsWith('```') ||
    trimmed.startsWith('>') ||
    trimmed.startsWith('|') ||
    IMAGE_LINE.test(trimmed) ||
    LIST_ITEM.test(line)
  );
}

/** The blocks of a run of lines. */
export function parseBlocks(lines: string[]): Block[] {
  const blocks: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i]!;
    const trimmed = line.trim();
    if (!trimmed) {
      i += 1;
      continue;
    }
    if (trimmed.startsWith('###')) {
      blocks.push({ type: 'heading', content: parseInline(trimmed.replace(/^#+\s*/, '')) });
      i += 1;
      continue;
    }
    if (trimmed.startsWith('```')) {
      const body: string[] = [];
      i += 1;
      while (i < lines.length && !lines[i]!.trim().startsWith('```')) body.push(lines[i++]!);
      i += 1;
      blocks.push({ type: 'code', text: dedent(body).join('\n') });
      continue;
    }
    const image = IMAGE_LINE.exec(trimmed);
    if (image) {
      blocks.push({ type: 'image', caption: image[1]!, name: image[2]! });
      i += 1;
      continue;
    }
    if (trimmed.startsWith('>')) {
      const body: string[] = [];
      while (i < lines.length && lines[i]!.trim().startsWith('>')) body.push(lines[i++]!.trim().replace(/^>\s?/, ''));
      let kind: CalloutKind = 'note';
      const marker = /^\[!(tip|note|warning)\]\s*/i.exec(body[0]! ?? '');
      if (marker) {
        kind = marker[1]!.toLowerCase() as CalloutKind;
        body[0]! = body[0]!.slice(marker[0]!.length);
      }
      blocks.push({ type: 'callout', kind, blocks: parseBlocks(body) });
      continue;
    }
    if (trimmed.startsWith('|')) {
      const rows: string[][] = [];
      const first = trimmed;
      while (i < lines.length && lines[i]!.trim().startsWith('|')) rows.push(tableCells(lines[i++]!));
      if (rows.length < 2 || !rows[1]!.every((cell) => SEPARATOR_CELL.test(cell)))
        throw new Error(`Table without a --- line: ${first}`);
      const inline = (row: string[]) => row.map(parseInline);
      blocks.push({ type: 'table', header: inline(rows[0]!), rows: rows.slice(2).map(inline) });
      continue;
    }
    const item = LIST_ITEM.exec(line);
    if (item) {
      const depth = item[1]!.length;
      const ordered = /\d/.test(item[2]!);
      const start = ordered ? parseInt(item[2]!, 10) : 1;
      const items: Block[][] = [];
      while (i < lines.length) {
        const head = LIST_ITEM.exec(lines[i]!);
        if (!head || head[1]!.length !== depth || /\d/.test(head[2]!) !== ordered) break;
        const body = [head[3]!];
        i += 1;
        // An item holds the more-indented lines after it, blank lines between them included.
        while (i < lines.length) {
          if (blank(lines[i]!)) {
            let next = i;
            while (next < lines.length && blank(lines[next]!)) next += 1;
            if (next < lines.length && indentOf(lines[next]!) > depth) {
              body.push(...lines.slice(i, next));
              i = next;
              continue;
            }
            break;
          }
          if (indentOf(lines[i]!) <= depth) break;
          body.push(lines[i++]!);
        }
        items.push(parseBlocks([head[3]!, ...dedent(body.slice(1))]));
        while (i < lines.length && blank(lines[i]!)) {
          let next = i;
          while (next < lines.length && blank(lines[next]!)) next += 1;
          const following = next < lines.length ? LIST_ITEM.exec(lines[next]!) : null;
          if (following && following[1]!.length === depth && /\d/.test(following[2]!) === ordered) i = next;
          else break;
        }
      }
      blocks.push({ type: 'list', ordered, start, items });
      continue;
    }
    const paragraph: string[] = [];
    while (i < lines.length && !blank(lines[i]!) && (paragraph.length === 0 || !startsBlock(lines[i]!)))
      paragraph.push(lines[i++]!.trim());
    blocks.push({ type: 'paragraph', content: parseInline(paragraph.join(' ')) });
  }
  return blocks;
}

// ---- chapters and sections ----

const HEADING = /^(#{1,2})\s+(.*)$/;
const HEADING_ID = /^(.*?)\s*\{#([a-z0-9-]+)\}\s*$/;

/** The guide of one markdown text; a malformed text is refused with the reason. */
export function parseGuide(markdown: string, features: GuideFeatures = {}): Guide {
  const lines = applyConditions(markdown, features).split('\n');
  const chapters: GuideChapter[] = [];
  let section: { head: Omit<GuideSection, 'blocks'>; lines: string[] } | null = null;
  let inCode = false;
  const close = (open: typeof section) => {
    if (open) chapters[chapters.length - 1]!.sections.push({ ...open.head, blocks: parseBlocks(open.lines) });
  };
  for (const line of lines) {
    const heading = inCode ? null : HEADING.exec(line);
    if (heading) {
      const named = HEADING_ID.exec(heading[2]!);
      if (!named) throw new Error(`Heading without an {#id}: ${line}`);
      const title = named[1]!;
      const id = named[2]!;
      close(section);
      section = null;
      if (heading[1]! === '#') {
        chapters.push({ id, title, number: chapters.length + 1, sections: [] });
      } else {
        const chapter = chapters[chapters.length - 1];
        if (!chapter) throw new Error(`Section "${id}" comes before the first chapter`);
        const number = `${chapter.number}.${chapter.sections.length + 1}`;
        section = { head: { id, title, number, chapterId: chapter.id }, lines: [] };
      }
      continue;
    }
    if (line.trim().startsWith('```')) inCode = !inCode;
    if (section) section.lines.push(line);
    else if (line.trim()) throw new Error(`Text outside a section: ${line}`);
  }
  close(section);
  return chapters;
}

/** All sections in order. */
export function guideSections(guide: Guide): GuideSection[] {
  return guide.flatMap((chapter) => chapter.sections);
}
