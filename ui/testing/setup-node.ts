// Node-side tests (integration against the running stand-in) have no DOM; supabase-js falls back
// to memory storage there unless a test hands it a storage of its own.
export {};
