/**
 * The profile the page believes active. The call layer sits below every store, so it asks through
 * this one function; the profile store registers itself here when it is created.
 */
type ActiveProfileSource = () => string | null;

let source: ActiveProfileSource = () => null;

export function setActiveProfileSource(next: ActiveProfileSource): void {
  source = next;
}

export function activeProfileId(): string | null {
  return source();
}
