#pragma once

// Helpers for the bridge's tests: a scratch directory removed at the end of the test.

#include <filesystem>

namespace halvo::sql::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace halvo::sql::testing
