// Fonts ship inside the page: Latin, Latin Extended and Vietnamese only.
import '@fontsource/inter/latin-400.css';
import '@fontsource/inter/latin-ext-400.css';
import '@fontsource/inter/vietnamese-400.css';
import '@fontsource/inter/latin-500.css';
import '@fontsource/inter/latin-ext-500.css';
import '@fontsource/inter/vietnamese-500.css';
import '@fontsource/inter/latin-600.css';
import '@fontsource/inter/latin-ext-600.css';
import '@fontsource/inter/vietnamese-600.css';
import '@fontsource/manrope/latin-700.css';
import '@fontsource/manrope/latin-ext-700.css';
import '@fontsource/manrope/vietnamese-700.css';
import '@fontsource/jetbrains-mono/latin-400.css';
import '@fontsource/jetbrains-mono/latin-ext-400.css';
import '@fontsource/jetbrains-mono/vietnamese-400.css';

// The faces the shell's first frame sets its text in. Loading them before that frame lays out
// spares it a layout in fallback fonts and the reflows as each face arrives.
const FIRST_FACES = ['400 1em Inter', '500 1em Inter', '600 1em Inter', '700 1em Manrope'];
// The faces come from memory; a face that still has not come by then is not waited for.
const FIRST_FACES_WAIT_MS = 500;

/** Resolves once the first frame's faces are loaded, or failed, or the wait is over; never rejects. */
export function firstFacesLoaded(): Promise<void> {
  if (typeof document === 'undefined' || !document.fonts) return Promise.resolve();
  const loads = Promise.allSettled(FIRST_FACES.map((face) => document.fonts.load(face)));
  const waited = new Promise((resolve) => setTimeout(resolve, FIRST_FACES_WAIT_MS));
  return Promise.race([loads, waited]).then(() => undefined);
}
