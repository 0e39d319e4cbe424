#pragma once
// What a release's signature says it is. `make package` (scripts/package.sh) signs every archive
// with the trusted comment "halvo-counter <version> <platform>", which minisign's global
// signature covers: whoever controls the feed's host can change the feed's "version" but not
// that comment. The updater installs a release only when the signed version is the feed's,
// is newer than the running program, and the signed platform is this one; otherwise an older,
// correctly signed build could be offered as new (a rollback to a build with a known flaw), or
// another platform's build installed here.
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/update/minisign.h"

namespace halvo::platform::update {

struct SignedRelease {
    std::string version;
    std::string platform;
};

// "halvo-counter <version> <platform>".
std::string signed_release_comment(std::string_view version, std::string_view platform);
Result<SignedRelease> parse_signed_release(std::string_view trusted_comment);

// The trusted comment is the key's own: the key ids match and the global signature covers the
// signature and the comment. Needs no archive, so a refusal comes before any download.
Status verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature);

// Why `release` may not be installed over `running_version` when the feed offers
// `feed_version` for `platform`; nothing when it may.
Status check_signed_release(const SignedRelease& release, std::string_view feed_version, std::string_view running_version,
                            std::string_view platform);

} // namespace halvo::platform::update
