// The counter's product search run straight on SQLite (no bridge, no JSON), on a catalogue file
// made by `halvo_sql_bench --make-catalogue`, for the same texts the page uses. The in-window
// search benchmark (search.bench.ts) runs it in the same run to set the bridge's share apart.
//
//   halvo_search_direct_bench --db FILE [--rounds N] [--texts N] [--query-file FILE]
//
// --query-file gives the statement to time (the counter's own, written out by the page side);
// without it the catalogue's copy of the plain statement is used. A statement with a third
// placeholder gets the text as a phrase of the substring index's query language there.
//
// Prints one JSON object: {"samples": [ms, ...], "rows": average rows per query}. The first
// round warms the caches and is not recorded, as in the page.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "catalogue.h"

namespace {

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "halvo_search_direct_bench: %s\n", message.c_str());
    std::exit(1);
}

// The connection set up as the bridge sets its own up, so that only the bridge's work differs.
class Database {
public:
    Database(const std::string& file, const std::string& query) {
        if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("cannot open " + file);
        sqlite3_busy_timeout(m_db, 5000);
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = FULL");
        exec("PRAGMA cache_size = -16384");
        if (sqlite3_prepare_v3(m_db, query.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &m_search, nullptr) != SQLITE_OK)
            die(sqlite3_errmsg(m_db));
        // Bound by name, as the bridge binds them: SQLite numbers parameters by first appearance,
        // and the counter's statement names "$2" before "$1".
        m_pattern_index = sqlite3_bind_parameter_index(m_search, "$1");
        m_text_index = sqlite3_bind_parameter_index(m_search, "$2");
        m_phrase_index = sqlite3_bind_parameter_index(m_search, "$3");
        if (m_pattern_index == 0 || m_text_index == 0) die("the statement must use $1 (pattern) and $2 (text)");
    }
    ~Database() {
        sqlite3_finalize(m_search);
        sqlite3_close(m_db);
    }

    // One search, reading every cell as a caller would; gives the row count.
    std::size_t search(const std::string& pattern, const std::string& text, const std::string& phrase) {
        sqlite3_bind_text(m_search, m_pattern_index, pattern.data(), int(pattern.size()), SQLITE_STATIC);
        sqlite3_bind_text(m_search, m_text_index, text.data(), int(text.size()), SQLITE_STATIC);
        if (m_phrase_index > 0) sqlite3_bind_text(m_search, m_phrase_index, phrase.data(), int(phrase.size()), SQLITE_STATIC);
        const int columns = sqlite3_column_count(m_search);
        std::vector<std::string> cells(static_cast<std::size_t>(columns));
        std::size_t rows = 0;
        int rc;
        while ((rc = sqlite3_step(m_search)) == SQLITE_ROW) {
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(m_search, c) == SQLITE_TEXT)
                    cells[std::size_t(c)].assign(reinterpret_cast<const char*>(sqlite3_column_text(m_search, c)));
                else
                    (void)sqlite3_column_int64(m_search, c);
            }
            ++rows;
        }
        if (rc != SQLITE_DONE) die(sqlite3_errmsg(m_db));
        sqlite3_reset(m_search);
        sqlite3_clear_bindings(m_search);
        return rows;
    }

private:
    void exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) die(std::string(sql) + ": " + (message ? message : "?"));
    }

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_search = nullptr;
    int m_pattern_index = 0;
    int m_text_index = 0;
    int m_phrase_index = 0;
};

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) die("cannot read " + path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

int main(int argc, char** argv) {
    std::string file;
    int rounds = 10;
    int text_count = 40;
    std::string query = halvo::bench::product_search_sql;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (i + 1 >= argc) die("missing value after " + arg);
        if (arg == "--db")
            file = argv[++i];
        else if (arg == "--rounds")
            rounds = std::atoi(argv[++i]);
        else if (arg == "--texts")
            text_count = std::atoi(argv[++i]);
        else if (arg == "--query-file")
            query = read_file(argv[++i]);
        else
            die("unknown argument " + arg);
    }
    if (file.empty()) die("--db FILE is required");

    Database db(file, query);
    const auto texts = halvo::bench::typical_search_texts(text_count);
    std::vector<std::string> patterns;
    std::vector<std::string> phrases;
    for (const auto& text : texts) {
        patterns.push_back(halvo::bench::contains_pattern(text));
        phrases.push_back(halvo::bench::index_phrase(text));
    }

    std::vector<double> samples;
    std::size_t rows = 0;
    for (int round = 0; round <= rounds; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            std::size_t const found = db.search(patterns[i], texts[i], phrases[i]);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (round == 0) continue;
            samples.push_back(ms);
            rows += found;
        }
    }
    std::printf("{\"samples\":[");
    for (std::size_t i = 0; i < samples.size(); ++i) std::printf("%s%.4f", i ? "," : "", samples[i]);
    std::printf("],\"rows\":%.1f}\n", samples.empty() ? 0.0 : double(rows) / double(samples.size()));
    return 0;
}
