#pragma once

// What a statement from the counter page may do to its database, checked while the statement is
// prepared. The page reaches SQLite only through the bridge, so anything it could run is
// something script in that page could run: it must not reach another file (ATTACH, VACUUM INTO),
// load code (extensions), or change how the database is kept (most PRAGMAs turn off durability,
// foreign keys or schema checks). The bridge's own set-up and the migrations run on the handle
// directly and are not checked here.
//
// Refused, each with its own text:
//   ATTACH, DETACH              another database file
//   VACUUM (with or without INTO) a copy of the database written elsewhere, or the file rebuilt
//   load_extension()            native code loaded into the process
//   PRAGMA <name>               unless the name is in `allowed_pragmas`; a read-only pragma given
//                               a value (`PRAGMA synchronous = OFF`) is refused too
// Also as table-valued functions (`SELECT * FROM pragma_table_info('t')`), which SQLite checks
// as the same PRAGMA.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace halvo::sql {

enum class PragmaArgument {
    none,    // read only: `PRAGMA journal_mode`, never `PRAGMA journal_mode = DELETE`
    allowed, // the argument names what to read (`PRAGMA table_info(bills)`)
};

struct AllowedPragma {
    std::string_view name;
    PragmaArgument argument;
    std::string_view why;
};

// The short list the counter and its tests use. Everything else is refused.
std::span<const AllowedPragma> allowed_pragmas();

// Collects what the authorizer saw while one statement was prepared.
struct StatementCheck {
    // BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE (and their other spellings).
    bool controls_transaction = false;
    // The first refusal met; the statement must not run.
    std::optional<std::string> refusal;
};

// The authorizer callback for sqlite3_set_authorizer, with a StatementCheck as its user data.
int check_page_statement(void* check, int action, const char* first, const char* second, const char* database, const char* trigger);

// The refusal for a statement that the authorizer does not see while it is prepared (VACUUM is
// checked only when it runs), read from its first keyword after comments and spaces.
std::optional<std::string> refusal_by_keyword(std::string_view query);

// The texts, for tests and the UI tests' double.
std::string attach_refusal();
std::string detach_refusal();
std::string vacuum_refusal();
std::string extension_refusal();
std::string pragma_refusal(std::string_view name);
std::string pragma_value_refusal(std::string_view name);

} // namespace halvo::sql
