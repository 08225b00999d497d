/**
 * Records the guided tour's narration with espeak-ng and lame, one MP3 per cue and language, and
 * writes public/media/tour/manifest.json with each clip's duration and SHA-256.
 * Run again after a tour text changes: npm run tour:narration
 */
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { stdout } from 'node:process';
import { runnerImport } from 'vite';

const ROOT = resolve(import.meta.dirname, '..');
const OUT = join(ROOT, 'public', 'media', 'tour');
const VOICES = { en: 'en-us', vi: 'vi' };
const SPEED = 165;
const BITRATE = 24;

const { TOURS, clipId } = (await runnerImport(join(ROOT, 'src', 'tour', 'tours.ts'))).module;
const { TOUR_TEXTS } = (await runnerImport(join(ROOT, 'src', 'tour', 'texts.ts'))).module;

const work = mkdtempSync(join(tmpdir(), 'tour-narration-'));
const clips = {};
try {
  for (const [language, voice] of Object.entries(VOICES)) {
    clips[language] = {};
    for (const tour of TOURS) {
      for (const step of tour.steps) {
        const texts = TOUR_TEXTS[tour.id]?.[language]?.[step.id];
        for (const cue of step.cues) {
          const text = texts?.speech?.[cue.id] ?? texts?.cues[cue.id];
          if (!text) continue;
          const file = `${language}/${tour.id}/${step.id}__${cue.id}.mp3`;
          const wav = join(work, 'clip.wav');
          // The text goes in on standard input, so nothing in it is read as an option.
          execFileSync('espeak-ng', ['-v', voice, '-s', String(SPEED), '-w', wav, '--stdin'], { input: text });
          const seconds = Number(execFileSync('soxi', ['-D', wav], { encoding: 'utf8' }).trim());
          const target = join(OUT, file);
          mkdirSync(dirname(target), { recursive: true });
          // Both paths are absolute paths of this script's own, so neither can pass for an option.
          execFileSync('lame', ['--quiet', '-m', 'm', '-b', String(BITRATE), '--resample', '22.05', wav, target]);
          const hash = createHash('sha256').update(readFileSync(target)).digest('hex');
          clips[language][clipId(tour.id, step.id, cue.id)] = { file, durationMs: Math.round(seconds * 1000), hash };
        }
      }
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

const manifest = {
  version: 1,
  clips,
  synthesizer: execFileSync('espeak-ng', ['--version'], { encoding: 'utf8' }).split('Data at')[0].trim(),
  voices: VOICES,
  encoding: `MP3, mono, 22.05 kHz, ${BITRATE} kbit/s (lame)`,
};
writeFileSync(join(OUT, 'manifest.json'), `${JSON.stringify(manifest, null, 2)}\n`);
for (const [language, list] of Object.entries(clips)) {
  const total = Object.values(list).reduce((sum, clip) => sum + clip.durationMs, 0);
  stdout.write(`${language}: ${Object.keys(list).length} clips, ${(total / 1000).toFixed(1)} s\n`);
}
