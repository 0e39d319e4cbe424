#pragma once
// The update feed ("latest.json"): the version on offer, optional notes and date, and one entry
// per platform ("<os>-<cpu>") with the archive's address and its minisign signature.
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace halvo::platform::update {

struct UpdateOffer {
    std::string version;         // as the feed wrote it
    std::string current_version; // the running program's
    std::string date;            // "pub_date", empty when absent
    std::string notes;           // "notes", empty when absent
    std::string url;             // this platform's archive
    std::string signature;       // this platform's signature (base64 of the .minisig text)
    Json raw_json;               // the feed as received
};

// "<os>-<cpu>" of this build, e.g. "linux-x86_64".
std::string this_platform_key();

// None when the feed offers nothing newer than `current_version`; an error for a feed that is not
// JSON, has no valid "version", or offers a newer version without a usable entry for `platform`.
Result<std::optional<UpdateOffer>> read_feed(std::string_view body, std::string_view current_version, std::string_view platform);

} // namespace halvo::platform::update
