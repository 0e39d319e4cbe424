// Node-side tests (integration against the running stand-in) have no DOM; supabase-js falls back
// to memory storage there unless a test hands it a storage of its own.
//
// Vitest does not replace the build-settings constant in modules it runs for Node, so it is
// provided here, from the same file the UI build reads, before any test module loads ui/config.
import { loadSettings } from "../settings-define";

const scope = globalThis as Record<string, unknown>;
scope.__HALVO_SETTINGS__ ??= loadSettings();

// Node 20 has no WebSocket, and supabase-js refuses to build a client without one (for its
// realtime part, which the counter never opens). Any attempt to connect still fails loudly.
scope.WebSocket ??= class WebSocketUnavailable {
  constructor() {
    throw new Error("WebSocket is not available in Node tests");
  }
};
