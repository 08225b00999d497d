import { describe, expect, it } from 'vitest';
import { parseGuide, parseInline, guideSections } from '../src/guide/markdown';
import { normalizeText, searchGuide } from '../src/guide/search';

const plain = (text: string) => text;

describe('guide parser', () => {
  it.each([
    ['# A {#a}\n<!-- if server-images -->\n<!-- if !server-images -->\n<!-- end -->\n<!-- end -->', '<!-- if !server-images --> inside another <!-- if -->'],
    ['<!-- if colour -->\n<!-- end -->', 'Unknown feature in <!-- if colour -->'],
    ['# A {#a}\n<!-- end -->', '<!-- end --> without <!-- if -->'],
    ['# A {#a}\n<!-- if server-images -->\n', '<!-- if --> without <!-- end -->'],
    ['## Early {#early}\n', 'Section "early" comes before the first chapter'],
    ['# A {#a}\n## No id here', 'Heading without an {#id}: ## No id here'],
    ['# A {#a}\nstray words\n## S {#s}', 'Text outside a section: stray words'],
    ['Before anything', 'Text outside a section: Before anything'],
    ['# A {#a}\n## S {#s}\n| a | b |\n| c | d |', 'Table without a --- line: | a | b |'],
  ])('refuses %j', (text, error) => {
    expect(() => parseGuide(text)).toThrow(error);
  });

  it('numbers chapters and sections and drops comments', () => {
    const guide = parseGuide('<!-- a note for writers -->\n# One {#one}\n## First {#first}\nText <!-- hidden --> here.\n## Second {#second}\n# Two {#two}\n## Third {#third}\n');
    expect(guide.map((c) => [c.id, c.number, c.title])).toEqual([
      ['one', 1, 'One'],
      ['two', 2, 'Two'],
    ]);
    expect(guideSections(guide).map((s) => [s.id, s.number, s.chapterId])).toEqual([
      ['first', '1.1', 'one'],
      ['second', '1.2', 'one'],
      ['third', '2.1', 'two'],
    ]);
    expect(guide[0]!.sections[0]!.blocks).toEqual([{ type: 'paragraph', content: [{ type: 'text', text: 'Text  here.' }] }]);
  });

  it('keeps conditional lines by feature', () => {
    const text = '# B {#b}\n## Plain {#plain}\n<!-- if server-images -->\n## Images {#images}\nServers.\n<!-- end -->\n<!-- if !server-images -->\nNo servers.\n<!-- end -->\n## Guard {#guard}\n';
    const off = guideSections(parseGuide(text));
    const on = guideSections(parseGuide(text, { 'server-images': true }));
    expect(off.map((s) => `${s.number} ${s.id}`)).toEqual(['1.1 plain', '1.2 guard']);
    expect(off[0]!.blocks).toHaveLength(1);
    expect(on.map((s) => `${s.number} ${s.id}`)).toEqual(['1.1 plain', '1.2 images', '1.3 guard']);
    expect(on[0]!.blocks).toHaveLength(0);
  });

  it('reads every kind of block', () => {
    const text = [
      '# C {#c}',
      '## S {#s}',
      'One line',
      'joined.',
      '### Sub',
      '```',
      '    indented',
      '      more',
      '```',
      '![The window](main-window)',
      '> [!TIP] Try this.',
      '> - a point',
      '> Plain call-out.',
      '',
      '> Without a marker.',
      '',
      '| Key | Does |',
      '|:---|---:|',
      '| a \\| b | c |',
      '',
      '3. third',
      '   more of it',
      '',
      '   - inner',
      '4. fourth',
      '- plain',
    ].join('\n');
    const [section] = guideSections(parseGuide(text));
    expect(section!.blocks).toEqual([
      { type: 'paragraph', content: [{ type: 'text', text: 'One line joined.' }] },
      { type: 'heading', content: [{ type: 'text', text: 'Sub' }] },
      { type: 'code', text: 'indented\n  more' },
      { type: 'image', caption: 'The window', name: 'main-window' },
      {
        type: 'callout',
        kind: 'tip',
        blocks: [
          { type: 'paragraph', content: [{ type: 'text', text: 'Try this.' }] },
          { type: 'list', ordered: false, start: 1, items: [[{ type: 'paragraph', content: [{ type: 'text', text: 'a point' }] }]] },
          { type: 'paragraph', content: [{ type: 'text', text: 'Plain call-out.' }] },
        ],
      },
      { type: 'callout', kind: 'note', blocks: [{ type: 'paragraph', content: [{ type: 'text', text: 'Without a marker.' }] }] },
      {
        type: 'table',
        header: [[{ type: 'text', text: 'Key' }], [{ type: 'text', text: 'Does' }]],
        rows: [[[{ type: 'text', text: 'a | b' }], [{ type: 'text', text: 'c' }]]],
      },
      {
        type: 'list',
        ordered: true,
        start: 3,
        items: [
          [
            { type: 'paragraph', content: [{ type: 'text', text: 'third more of it' }] },
            { type: 'list', ordered: false, start: 1, items: [[{ type: 'paragraph', content: [{ type: 'text', text: 'inner' }] }]] },
          ],
          [{ type: 'paragraph', content: [{ type: 'text', text: 'fourth' }] }],
        ],
      },
      { type: 'list', ordered: false, start: 1, items: [[{ type: 'paragraph', content: [{ type: 'text', text: 'plain' }] }]] },
    ]);
  });

  it.each([
    ['[[key:+]]', [{ type: 'keys', keys: ['+'] }]],
    ['[[key:Ctrl+K]]', [{ type: 'keys', keys: ['Ctrl', 'K'] }]],
    ['[[key: Ctrl + Shift + F ]]', [{ type: 'keys', keys: ['Ctrl', 'Shift', 'F'] }]],
    ['[[New plan]]', [{ type: 'ui', text: 'New plan', values: {} }]],
    ['[[Destination {index}|index=1]]', [{ type: 'ui', text: 'Destination {index}', values: { index: '1' } }]],
    ['**bold *and* more**', [{ type: 'strong', children: [{ type: 'text', text: 'bold ' }, { type: 'em', children: [{ type: 'text', text: 'and' }] }, { type: 'text', text: ' more' }] }]],
    ['2 * 3 * 4', [{ type: 'text', text: '2 * 3 * 4' }]],
    ['use `s3://a/b` now', [{ type: 'text', text: 'use ' }, { type: 'code', text: 's3://a/b' }, { type: 'text', text: ' now' }]],
    ['see [Restore](#restore)', [{ type: 'text', text: 'see ' }, { type: 'link', href: '#restore', children: [{ type: 'text', text: 'Restore' }] }]],
  ])('reads the inline marks of %j', (text, expected) => {
    expect(parseInline(text)).toEqual(expected);
  });
});

describe('guide search', () => {
  const guide = parseGuide(
    [
      '# Một {#one}',
      '## Tải lên {#upload}',
      'Các tệp được đồng bộ sau khi tải lên xong, mỗi tệp một lần và không bao giờ ghi đè một tệp đã có trên máy chủ.',
      '## Đồng bộ thư mục {#sync}',
      'Chọn một thư mục.',
      '## Cài đặt {#settings}',
      'Mở [[Settings]] rồi bấm [[key:Ctrl+K]].',
    ].join('\n'),
  );

  it('ignores accents and ranks title matches first', () => {
    expect(normalizeText('Đồng Bộ')).toBe('dong bo');
    const hits = searchGuide(guide, 'dong bo', plain);
    expect(hits.map((h) => [h.section.id, h.score])).toEqual([
      ['sync', 2],
      ['upload', 0],
    ]);
    expect(hits[1]!.snippet).toBe('Các tệp được đồng bộ sau khi tải lên xong, mỗi tệp một lần và không bao giờ ghi đè một tệp đã có trên m…');
  });

  it('puts "…" in front of a snippet that starts inside the text', () => {
    const [hit] = searchGuide(guide, 'máy chủ', plain);
    expect(hit!.snippet.startsWith('…')).toBe(true);
    expect(hit!.snippet).toContain('máy chủ');
    expect(hit!.snippet.endsWith('…')).toBe(false);
  });

  it('searches labels in the reader language and keys as written', () => {
    const translate = (text: string) => (text === 'Settings' ? 'Cài đặt ứng dụng' : text);
    expect(searchGuide(guide, 'ung dung', translate).map((h) => h.section.id)).toEqual(['settings']);
    expect(searchGuide(guide, 'ctrl+k', plain).map((h) => h.section.id)).toEqual(['settings']);
  });

  it('gives nothing for blanks and needs every word', () => {
    expect(searchGuide(guide, '   ', plain)).toEqual([]);
    expect(searchGuide(guide, 'dong zebra', plain)).toEqual([]);
    expect(searchGuide(guide, 'tep', plain, 1)).toHaveLength(1);
  });
});
