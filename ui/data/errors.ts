// The one reader of error messages for the data layer. Failures reach it in several shapes: an
// Error, the bridge's plain error text, or a backend error object with a `message` member.

/** The message of a failure, whatever shape it arrived in. */
export function errorMessage(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

/**
 * Whether a failure is the disk running out of space (SQLite's SQLITE_FULL, as the bridge passes
 * it on). Nothing of the statement that met it was written: each call commits whole or not at all.
 */
export function isDiskFull(error: unknown): boolean {
  return errorMessage(error).includes("database or disk is full");
}
