// The shop's calendar date. Expiry is judged by the date on the shop's own wall calendar: a batch
// that expired yesterday in the shop is not sold after the shop's midnight, whatever the date in
// UTC or on the machine. The zone is the shop row's `timezone`; a shop without one (or with a
// name the platform does not know) follows the machine's zone.

const formatters = new Map<string, Intl.DateTimeFormat>();

function formatterFor(timeZone: string | undefined): Intl.DateTimeFormat {
  const key = timeZone ?? "";
  let formatter = formatters.get(key);
  if (formatter === undefined) {
    formatter = new Intl.DateTimeFormat("en-US", {
      timeZone,
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      calendar: "gregory",
      numberingSystem: "latn",
    });
    formatters.set(key, formatter);
  }
  return formatter;
}

/** The zone to use: the shop's when the platform knows it, else the machine's (undefined). */
export function usableTimeZone(timeZone: string | null | undefined): string | undefined {
  const name = timeZone?.trim();
  if (!name) return undefined;
  try {
    formatterFor(name);
    return name;
  } catch {
    return undefined;
  }
}

/** The calendar date in the shop's zone at `now`, as YYYY-MM-DD. */
export function shopDate(now: Date | number, timeZone: string | null | undefined): string {
  const parts = formatterFor(usableTimeZone(timeZone)).formatToParts(now);
  const part = (type: Intl.DateTimeFormatPartTypes) => parts.find((p) => p.type === type)?.value ?? "";
  return `${part("year").padStart(4, "0")}-${part("month")}-${part("day")}`;
}
