#pragma once
// Giving memory back to the system after large calls, or after many small ones.
#include <cstddef>

namespace halvo::platform::gtk {

// Calls and answers from this size on (one call, or the sum of the calls since the last trim)
// count as large.
inline constexpr std::size_t k_large_call_bytes = 256 * 1024;

// Any thread. Notes a call or answer of `bytes`; once large calls have stopped for a moment,
// the C library's allocator hands the memory they freed back to the system. Without this, a
// download of the whole catalogue (hundreds of megabytes of messages, their parsed values and
// answers, freed across the worker threads' arenas) stays in the process until it ends, and a
// day of bills leaves the scraps of each scan, save and sync run behind.
void note_call_size(std::size_t bytes);

} // namespace halvo::platform::gtk
