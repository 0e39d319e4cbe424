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
