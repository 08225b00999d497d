export const VI: Record<string, string> = {};
