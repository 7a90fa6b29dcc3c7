// Paths as the platform writes them: "\" separates on Windows, "/" everywhere else.
export function separatorOf(platform: string): string {
  return platform === 'win32' ? '\\' : '/';
}

export function lastPart(path: string, sep: string): string {
  const parts = path.split(sep);
  for (let i = parts.length - 1; i >= 0; i--) if (parts[i] !== '') return parts[i];
  return path;
}
