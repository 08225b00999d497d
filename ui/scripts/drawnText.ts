/** Reading what a guide picture shows, to catch English sentences drawn into a Vietnamese picture. */

// Vietnamese letters outside plain ASCII; a Vietnamese sentence of several words carries some.
const VIETNAMESE_LETTER = /[àáâãèéêìíòóôõùúýăđĩũơưạ-ỹ]/i;
const WORD = /^[A-Za-z]+[.,:;!?]?$/;
const MIN_WORDS = 4;
// Lists of names ("SFTP, SMB, WebDAV, FTPS") are capitalised throughout; a sentence is not.
const MIN_LOWER_WORDS = 2;

/** The lines of a drawn text that read as an English sentence: several plain words, not all names, and no Vietnamese letter. */
export function englishLines(drawn: string, allowed: readonly string[] = []): string[] {
  return drawn
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => {
      if (!line || VIETNAMESE_LETTER.test(line) || allowed.some((text) => line.includes(text))) return false;
      const words = line.split(/\s+/).filter((word) => WORD.test(word));
      return words.length >= MIN_WORDS && words.filter((word) => /^[a-z]/.test(word)).length >= MIN_LOWER_WORDS;
    });
}
