const UNITS = ['bytes', 'kb', 'mb', 'gb', 'tb', 'pb', 'eb', 'zb', 'yb'];

// "0 bytes", "512 bytes", "1.5 mb": the largest power of 1024 not above the value, two decimals at most.
export function formatSize(bytes: number): string {
  if (!(bytes > 0)) return '0 bytes';
  let unit = Math.floor(Math.log(bytes) / Math.log(1024));
  // The logarithm can land a hair off at exact powers of 1024.
  if (unit > 0 && Math.pow(1024, unit) > bytes) unit -= 1;
  if (unit + 1 < UNITS.length && Math.pow(1024, unit + 1) <= bytes) unit += 1;
  unit = Math.max(0, Math.min(unit, UNITS.length - 1));
  const value = Math.round((bytes / Math.pow(1024, unit)) * 100) / 100;
  return `${value} ${UNITS[unit]}`;
}
