/*
 * Creates a uniquely named directory under the system's temporary path and deletes it with its
 * contents on destruction.
 */
#include "test_support.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace halvo::sql::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvo-sql-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace halvo::sql::testing
