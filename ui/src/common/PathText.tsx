/** Paths and keys that wrap after their separators, and inside a name only when the name alone is too long. */
import { Fragment } from 'react';

/** The style of a box showing a path: wraps as `PathText` wants, never at just any letter. */
export const PATH_WRAP = { overflowWrap: 'anywhere' } as const;

export function PathText({ text }: { text: string }) {
  const parts = text.split(/(?<=[/\\])/);
  return (
    <>
      {parts.map((part, index) => (
        <Fragment key={index}>
          {part}
          {index < parts.length - 1 ? <wbr /> : null}
        </Fragment>
      ))}
    </>
  );
}
