#pragma once
// The counter UI's build output, compiled in (generated at build time from ui/dist).
#include <span>

#include "platform/assets.h"

namespace halvo::shell {

std::span<const platform::EmbeddedFile> embedded_ui_files();

} // namespace halvo::shell
