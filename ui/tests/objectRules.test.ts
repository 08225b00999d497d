import { describe, expect, it } from 'vitest';
import {
  canObjectBeEdited,
  canObjectBePreviewed,
  getEditorLanguage,
  getObjectExtension,
  getObjectKind,
  getObjectName,
} from '../src/common/objectKinds';
import { isRepeatedCursor, versionState } from '../src/objects/historyRules';
import { customSeconds, durationText, presignSecondsProblem } from '../src/objects/presign';
import { publicUrlProblem } from '../src/objects/publicUrlRule';
import { actionLabel, patternLines, previewCounts } from '../src/sync/syncRules';
import {
  canPan,
  clampOffset,
  doubleClickZoom,
  fitZoom,
  minZoom,
  panBy,
  wheelFactor,
  zoomAt,
  zoomPercentText,
} from '../src/objects/viewerMath';

describe('object kinds', () => {
  it.each([
    ['photo.JPG', undefined, 'image'],
    ['data.ogg', undefined, 'video'],
    ['data.oga', undefined, 'audio'],
    ['report.pdf', null, 'pdf'],
    ['archive.tar.gz', undefined, 'binary'],
    ['notes', 'application/octet-stream', 'text'],
    ['notes', undefined, 'text'],
    ['.env', undefined, 'text'],
    ['blob.bin', 'text/plain; charset=utf-8', 'text'],
    ['blob.bin', 'application/vnd.api+json', 'text'],
    ['blob.bin', 'application/x-ndjson', 'text'],
    ['x.txt', ' IMAGE/PNG ', 'image'],
    ['x.txt', 'application/pdf', 'pdf'],
    ['song.mp3', 'application/octet-stream', 'audio'],
  ] as const)('%s with %s is %s', (name, type, kind) => {
    expect(getObjectKind(name, type)).toBe(kind);
  });

  it('names, extensions, preview and edit', () => {
    expect(getObjectName('a/b/c.txt')).toBe('c.txt');
    expect(getObjectName('photos/')).toBe('photos/');
    expect(getObjectExtension('.bashrc')).toBe('');
    expect(getObjectExtension('Makefile')).toBe('');
    expect(getObjectExtension('a.b.TXT')).toBe('txt');
    expect(canObjectBePreviewed('x.zip')).toBe(false);
    expect(canObjectBePreviewed('x.png')).toBe(true);
    expect(canObjectBeEdited('x.png')).toBe(false);
    expect(canObjectBeEdited('x.yaml')).toBe(true);
  });

  it.each([
    ['notes', 'application/json', 'json'],
    ['a.txt', 'application/ld+json', 'json'],
    ['a.txt', 'text/x-yaml', 'yaml'],
    ['a.txt', 'text/xml', 'xml'],
    ['a.txt', 'application/toml', 'ini'],
    ['a.tsx', undefined, 'typescript'],
    ['Cargo.lock', undefined, 'json'],
    ['icon.svg', undefined, 'xml'],
    ['main.tf', undefined, 'hcl'],
    ['run.ps1', undefined, 'bat'],
    ['a.R', undefined, 'r'],
    ['README', undefined, 'plaintext'],
    ['a.unknown', 'text/plain', 'plaintext'],
  ] as const)('%s with %s is edited as %s', (name, type, language) => {
    expect(getEditorLanguage(name, type)).toBe(language);
  });
});

describe('image viewer zoom and pan', () => {
  const image = { width: 4000, height: 3000 };
  const viewport = { width: 1000, height: 750 };

  it('fits and limits the zoom', () => {
    expect(fitZoom(image, viewport)).toBe(0.25);
    expect(fitZoom({ width: 100, height: 50 }, viewport)).toBe(1);
    expect(fitZoom({ width: 0, height: 50 }, viewport)).toBe(1);
    expect(minZoom(0.25)).toBe(0.01);
    expect(minZoom(0.02)).toBe(0.005);
  });

  it('double-click zooms a fitted image to actual size at the pointer and fits again', () => {
    expect(doubleClickZoom(true, 0.25)).toBe(1);
    expect(doubleClickZoom(true, 0.8)).toBe(2);
    expect(doubleClickZoom(false, 0.25)).toBe(0.25);
    const zoomed = zoomAt({ zoom: 0.25, offset: { x: 0, y: 0 } }, 1, { x: 100, y: -50 }, 0.01, image, viewport);
    expect(zoomed.zoom).toBe(1);
    // The point under the pointer stays: p - 4 * (p - 0).
    expect(zoomed.offset).toEqual({ x: -300, y: 150 });
  });

  it('clamps zoom to [minimum, 8] and offsets to the overhang', () => {
    const view = zoomAt({ zoom: 1, offset: { x: 0, y: 0 } }, 50, { x: 0, y: 0 }, 0.01, image, viewport);
    expect(view.zoom).toBe(8);
    expect(zoomAt(view, 0.0001, { x: 0, y: 0 }, 0.01, image, viewport).zoom).toBe(0.01);
    expect(clampOffset({ x: 5000, y: -5000 }, 1, image, viewport)).toEqual({ x: 1500, y: -1125 });
    expect(clampOffset({ x: 30, y: 30 }, 0.25, image, viewport)).toEqual({ x: 0, y: 0 });
    expect(panBy({ zoom: 1, offset: { x: 1490, y: 0 } }, { x: 40, y: 120 }, image, viewport).offset).toEqual({ x: 1500, y: 120 });
  });

  it('turns wheel deltas into zoom factors and shows the level', () => {
    expect(wheelFactor(100, 0, 750)).toBeCloseTo(Math.exp(-0.18));
    expect(wheelFactor(3, 1, 750)).toBeCloseTo(Math.exp(-0.0018 * 48));
    expect(wheelFactor(-1, 2, 750)).toBeCloseTo(Math.exp(0.0018 * 750));
    expect(zoomPercentText(0.005)).toBe('0.5%');
    expect(zoomPercentText(0.254)).toBe('25%');
    expect(zoomPercentText(8)).toBe('800%');
    expect(canPan(0.25, image, viewport)).toBe(false);
    expect(canPan(0.2505, image, viewport)).toBe(true);
  });
});

describe('presigned URL lifetimes', () => {
  it.each([
    [1, '1 second'],
    [59, '59 seconds'],
    [60, '1 minute'],
    [59 * 60, '59 minutes'],
    [5400, '2 hours'],
    [3600, '1 hour'],
    [86_400, '1 day'],
    [604_800, '7 days'],
  ])('%i seconds read "%s"', (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });

  it('computes and checks custom lifetimes', () => {
    expect(customSeconds('90', 'minutes')).toBe(5400);
    expect(customSeconds('1.9', 'hours')).toBe(3600);
    expect(customSeconds('abc', 'days')).toBe(0);
    expect(customSeconds('8', 'days')).toBe(691_200);
    expect(presignSecondsProblem(0)).toBe('Expiry time must be greater than 0');
    expect(presignSecondsProblem(691_200)).toBe('Expiry cannot exceed 7 days (604800 seconds) for most AWS credential types');
    expect(presignSecondsProblem(604_800)).toBeNull();
  });
});

describe('history, public link and folder-sync rules', () => {
  it('names version states and finds repeated cursors', () => {
    expect(versionState({ is_latest: true, is_delete_marker: true })).toBe('Current deletion');
    expect(versionState({ is_latest: false, is_delete_marker: true })).toBe('Delete marker');
    expect(versionState({ is_latest: true, is_delete_marker: false })).toBe('Current');
    expect(versionState({ is_latest: false, is_delete_marker: false })).toBe('Older version');
    const page = { versioning: 'Enabled', versions: [], next: { key_marker: 'k', version_id_marker: 'v' } };
    expect(isRepeatedCursor({ key_marker: 'k', version_id_marker: 'v' }, [page])).toBe(true);
    expect(isRepeatedCursor({ key_marker: 'k', version_id_marker: 'w' }, [page])).toBe(false);
    expect(isRepeatedCursor(null, [page])).toBe(false);
  });

  it.each([
    ['https://cdn.example.com/a.txt', null],
    ['https://cdn.example.com/a.txt?x=1', 'Use a public URL without query parameters. Generate signed links separately.'],
    ['https://cdn.example.com/a.txt#top', 'Remove the URL fragment.'],
    ['', 'Enter a valid absolute HTTP or HTTPS URL.'],
  ])('public link %j', (url, problem) => {
    expect(publicUrlProblem(url)).toBe(problem);
  });

  it('reads patterns, counts uploads and labels actions', () => {
    expect(patternLines('*.txt\r\n\n cache/** \n')).toEqual(['*.txt', ' cache/** ']);
    const preview = {
      id: 'p',
      entries: [],
      new_files: 2,
      changed_files: 3,
      unverified_files: 1,
      unchanged_files: 9,
      remote_only_files: 0,
      upload_bytes: 0,
    };
    expect(previewCounts(preview)).toEqual({ replacements: 4, uploads: 6 });
    expect(actionLabel('Changed', (text) => `[${text}]`)).toBe('[Changed]');
    expect(actionLabel('Mystery', (text) => `[${text}]`)).toBe('Mystery');
  });
});
