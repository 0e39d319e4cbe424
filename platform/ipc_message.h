#pragma once
// Reading a call from web content: the JSON text of {cmd, args, ...} into a JSON value.
//
// Most calls are small, but a catalogue write carries megabytes (a 20-page group of upserts is
// about 4 MB and 200,000 values), and the general JSON reader takes tens of milliseconds over it,
// most of it making and freeing one value per element. The quick reader here handles the forms
// the counter sends: it reads plain arrays (null, booleans, whole numbers, texts without escapes)
// into packed lists (packed_list.h) and everything else into ordinary values. Anything it does not
// handle (escapes, fractions and exponents, numbers beyond 64 bits, deep nesting, a byte-order
// mark, malformed text) is left to the general reader, so a message is accepted or refused exactly
// as the general reader alone would, and gives the same value once its lists are unpacked.
#include <optional>
#include <string_view>

#include "platform/packed_list.h"

namespace halvo::platform {

// The message read by the quick reader, or nothing when the general reader must read it.
std::optional<packed::Json> read_message_quickly(std::string_view text);

// The message as a JSON value (with packed lists), or a discarded value when it is not JSON.
packed::Json read_message(std::string_view text);

} // namespace halvo::platform
