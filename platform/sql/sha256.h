#pragma once

// SHA-256 of a byte string, as lower-case hex. Used for the checksum the migration ledger
// keeps of each applied migration's text; small enough not to warrant a crypto library.

#include <string>
#include <string_view>

namespace halvo::sql {

std::string sha256_hex(std::string_view data);

} // namespace halvo::sql
