import { msg } from '../i18n/translate';
import { validateHttpUrl } from '../common/urlRule';

/** Null when the text may be used as a public link, else why not (an English text key). */
export function publicUrlProblem(text: string): string | null {
  const problem = validateHttpUrl(text);
  if (problem) return problem;
  return new URL(text).search ? msg('Use a public URL without query parameters. Generate signed links separately.') : null;
}
