/** Marks an English text that is translated later, where it is shown; free of the page's stores. */
export function msg(text: string): string {
  return text;
}
