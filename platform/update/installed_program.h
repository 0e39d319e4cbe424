#pragma once
// Where the running program is installed. Read once, at the first call (the shell makes it early
// in start-up): once an update has been renamed over the executable, /proc/self/exe names the
// replaced file, while the program to install over and to restart is the one at this path.
#include <filesystem>

namespace halvo::platform::update {

const std::filesystem::path& installed_program();

} // namespace halvo::platform::update
