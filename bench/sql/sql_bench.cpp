// Measures the SQL bridge against SQLite used directly, on a generated catalogue:
//   upsert  - 100,000 product rows and 100,000 batch rows (10 columns, random UUID keys) as the
//             counter writes them (50 rows per statement, each committing on its own), rows per
//             second and time per statement through the bridge and directly, and where the
//             bridge's time goes (reading the call's JSON, the operation, writing the reply);
//   search  - the counter's product search for typical 2-4 letter texts over 100,000 products
//             and 300,000 batches, p50/p95 per query through the bridge and directly.
// "Through the bridge" includes what the shell does per call: parse the call's JSON text,
// run the operation, write the result as JSON text. Nothing is asserted; figures only.
//
//   halvo_sql_bench [--products N] [--batches-per-product N] [--rounds N] [--search-rounds N]
//                   [--only upsert|search] [--dir DIR] [--search-query-file FILE]
//   (--search-query-file: the search statement to time, e.g. the counter's own as the in-window
//   search benchmark writes it out; a statement with "$3" gets the text as an index phrase)
//   (--dir on a memory file system such as /dev/shm leaves out the disk's flushes: what the
//   bridge and SQLite cost in processor time alone)
//   halvo_sql_bench --make-catalogue DIR   writes DIR/tavrinos.db holding the catalogue, for
//                                          measuring the search from page script in the window
//   halvo_sql_bench --print-search-texts   the search texts as a JSON array (same ones as here)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "catalogue.h"
#include "platform/sql/migrator.h"
#include "platform/sql/sql_bridge.h"
#include "platform/sql/sql_operations.h"
#include "tavrinos_migrations.h"

namespace halvo::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

struct Options {
    int products = 100000;
    int batches_per_product = 3;
    int rounds = 2;
    int search_rounds = 10;
    int search_texts = 40;
    std::filesystem::path dir;
    std::filesystem::path make_catalogue;
    std::string only;         // "upsert", "search" or empty for both
    std::string search_query; // the statement the search times; the plain one when empty
    bool print_search_texts = false;
};

std::string const db_name(migrations::tavrinos_db_name);

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "halvo_sql_bench: %s\n", message.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<Value> to_values(const sql::Json& values) {
    std::vector<Value> out;
    out.reserve(values.size());
    for (const auto& v : values) {
        if (v.is_null())
            out.emplace_back(nullptr);
        else if (v.is_number_integer())
            out.emplace_back(v.get<std::int64_t>());
        else if (v.is_number())
            out.emplace_back(v.get<double>());
        else
            out.emplace_back(v.get<std::string>());
    }
    return out;
}

// SQLite used directly: same settings as the bridge, statements prepared once, values bound by
// position (the $N of a generated statement appear in order).
class DirectDatabase {
public:
    explicit DirectDatabase(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &m_db) != SQLITE_OK) die("cannot open " + file.string());
        sqlite3_busy_timeout(m_db, 5000);
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = FULL");
        exec("PRAGMA cache_size = -16384");
    }
    ~DirectDatabase() {
        for (auto& [text, statement] : m_statements) sqlite3_finalize(statement);
        sqlite3_close(m_db);
    }
    sqlite3* handle() const { return m_db; }

    void exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) die(std::string(sql) + ": " + (message ? message : "?"));
    }

    sqlite3_stmt* prepared(const std::string& query) {
        auto found = m_statements.find(query);
        if (found != m_statements.end()) return found->second;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(m_db, query.c_str(), int(query.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
            die(sqlite3_errmsg(m_db));
        m_statements.emplace(query, statement);
        return statement;
    }

    // By name, as the bridge binds: SQLite numbers "$N" by first appearance, not by N.
    void bind(sqlite3_stmt* statement, const std::vector<Value>& values) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            const int index = sqlite3_bind_parameter_index(statement, ("$" + std::to_string(i + 1)).c_str());
            if (index == 0) continue;
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::nullptr_t>)
                        sqlite3_bind_null(statement, index);
                    else if constexpr (std::is_same_v<T, std::int64_t>)
                        sqlite3_bind_int64(statement, index, v);
                    else if constexpr (std::is_same_v<T, double>)
                        sqlite3_bind_double(statement, index, v);
                    else
                        sqlite3_bind_text(statement, index, v.data(), int(v.size()), SQLITE_STATIC);
                },
                values[i]);
        }
    }

    void run(const std::string& query, const std::vector<Value>& values) {
        sqlite3_stmt* statement = prepared(query);
        bind(statement, values);
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {}
        if (rc != SQLITE_DONE) die(sqlite3_errmsg(m_db));
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }

    // Reads every row's cells, as a caller would, and gives the row count.
    std::size_t rows(const std::string& query, const std::vector<Value>& values) {
        sqlite3_stmt* statement = prepared(query);
        bind(statement, values);
        std::size_t count = 0;
        const int columns = sqlite3_column_count(statement);
        std::vector<std::string> texts(static_cast<std::size_t>(columns));
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(statement, c) == SQLITE_TEXT)
                    texts[std::size_t(c)].assign(reinterpret_cast<const char*>(sqlite3_column_text(statement, c)));
                else
                    (void)sqlite3_column_int64(statement, c);
            }
            ++count;
        }
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return count;
    }

private:
    sqlite3* m_db = nullptr;
    std::map<std::string, sqlite3_stmt*> m_statements;
};

// Time spent in each part of the bridge calls, summed over a run.
struct CallTimes {
    double parse = 0;     // the call's JSON text to a JSON value
    double operation = 0; // call_sql_operation: prepare (when not cached), bind, step, commit
    double reply = 0;     // the result to JSON text
};

// The shell's share of a call: JSON text in, operation, JSON text out.
std::string bridge_call(sql::SqlBridge& bridge, const char* operation, const std::string& message, CallTimes* times = nullptr) {
    const auto start = Clock::now();
    const auto args = sql::Json::parse(message);
    const auto parsed = Clock::now();
    auto result = sql::call_sql_operation(bridge, operation, args);
    const auto ran = Clock::now();
    if (!result) die(result.error());
    std::string reply = result->dump();
    if (times != nullptr) {
        times->parse += std::chrono::duration<double>(parsed - start).count();
        times->operation += std::chrono::duration<double>(ran - parsed).count();
        times->reply += std::chrono::duration<double>(Clock::now() - ran).count();
    }
    return reply;
}

std::string call_text(const std::string& query, const sql::Json& values) {
    sql::Json args = sql::Json::object();
    args["db"] = db_name;
    args["query"] = query;
    args["values"] = values;
    return args.dump();
}

void fresh_dir(const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
}

// The whole catalogue in one transaction (set-up only, not measured).
void bulk_load(DirectDatabase& db, const Catalogue& catalogue) {
    db.exec("BEGIN");
    for (const auto& statement : upsert_statements("products", catalogue.product_columns, catalogue.products))
        db.run(statement.query, to_values(statement.values));
    for (const auto& statement : upsert_statements("batches", catalogue.batch_columns, catalogue.batches))
        db.run(statement.query, to_values(statement.values));
    db.exec("COMMIT");
}

void migrate(const std::filesystem::path& dir) {
    sql::SqlBridge bridge(dir, migrations::migration_registry());
    if (auto loaded = bridge.load(db_name); !loaded) die(loaded.error());
}

double percentile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    std::size_t const rank = std::size_t(std::ceil(q * double(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

void bench_upsert(const Options& options, const std::string& table, const std::vector<std::string>& columns,
                  const std::vector<sql::Json>& rows_to_write) {
    const auto statements = upsert_statements(table, columns, rows_to_write);
    std::vector<std::string> messages;
    std::vector<std::vector<Value>> direct_values;
    for (const auto& statement : statements) {
        messages.push_back(call_text(statement.query, statement.values));
        direct_values.push_back(to_values(statement.values));
    }
    const double rows = double(rows_to_write.size());
    const double count = double(statements.size());
    std::printf("upsertRows %s: %zu rows in %zu statements of up to %d rows, each committing (WAL, synchronous=FULL)\n", table.c_str(),
                rows_to_write.size(), statements.size(), upsert_chunk_rows);

    double best_direct = 0, best_bridge = 0;
    CallTimes best_times;
    for (int round = 1; round <= options.rounds; ++round) {
        const auto direct_dir = options.dir / "upsert-direct";
        fresh_dir(direct_dir);
        migrate(direct_dir);
        {
            DirectDatabase db(direct_dir / "tavrinos.db");
            const auto start = Clock::now();
            for (std::size_t i = 0; i < statements.size(); ++i) db.run(statements[i].query, direct_values[i]);
            const double elapsed = seconds_since(start);
            best_direct = std::max(best_direct, rows / elapsed);
            std::printf("  round %d direct: %9.0f rows/s, %7.3f ms per statement\n", round, rows / elapsed, elapsed * 1000 / count);
        }

        const auto bridge_dir = options.dir / "upsert-bridge";
        fresh_dir(bridge_dir);
        sql::SqlBridge bridge(bridge_dir, migrations::migration_registry());
        if (auto loaded = bridge.load(db_name); !loaded) die(loaded.error());
        CallTimes times;
        const auto start = Clock::now();
        for (const auto& message : messages) (void)bridge_call(bridge, "execute", message, &times);
        const double elapsed = seconds_since(start);
        if (rows / elapsed > best_bridge) {
            best_bridge = rows / elapsed;
            best_times = times;
        }
        std::printf("  round %d bridge: %9.0f rows/s, %7.3f ms per statement\n", round, rows / elapsed, elapsed * 1000 / count);
    }
    std::printf("  best: direct %.0f rows/s, bridge %.0f rows/s, bridge/direct = %.2f (goal >= 0.50)\n", best_direct, best_bridge,
                best_bridge / best_direct);
    std::printf("  per statement: direct %.3f ms, bridge %.3f ms (reading the call's JSON %.3f ms, operation %.3f ms, "
                "writing the reply %.3f ms)\n\n",
                rows / best_direct / count * 1000, rows / best_bridge / count * 1000, best_times.parse / count * 1000,
                best_times.operation / count * 1000, best_times.reply / count * 1000);
}

// Time per statement as statements grow: binding must stay linear in the number of values
// (a name lookup per value at every call once made a 1,000-row statement cost 400 ms).
void bench_statement_sizes(const Options& options, const Catalogue& catalogue) {
    constexpr std::size_t sizes[] = {50, 200, 1000};
    constexpr std::size_t statements_per_size = 10;
    std::printf("statement size: %zu upserts of batches per size, ms per statement\n", statements_per_size);
    const auto dir = options.dir / "sizes";
    fresh_dir(dir);
    migrate(dir);
    DirectDatabase direct(dir / "tavrinos.db");
    sql::SqlBridge bridge(dir, migrations::migration_registry());
    if (auto loaded = bridge.load(db_name); !loaded) die(loaded.error());
    std::size_t first = 0;
    for (std::size_t rows : sizes) {
        if (first + 2 * statements_per_size * rows > catalogue.batches.size()) break;
        double direct_time = 0, bridge_time = 0;
        CallTimes times;
        for (std::size_t i = 0; i < statements_per_size; ++i) {
            // New rows each time for both, so that both insert rather than replace.
            const auto for_direct = upsert_statement("batches", catalogue.batch_columns, catalogue.batches, first, rows);
            first += rows;
            const auto for_bridge = upsert_statement("batches", catalogue.batch_columns, catalogue.batches, first, rows);
            first += rows;
            const auto values = to_values(for_direct.values);
            const auto message = call_text(for_bridge.query, for_bridge.values);
            auto start = Clock::now();
            direct.run(for_direct.query, values);
            direct_time += seconds_since(start);
            start = Clock::now();
            (void)bridge_call(bridge, "execute", message, &times);
            bridge_time += seconds_since(start);
        }
        const double n = double(statements_per_size);
        std::printf("  %4zu rows (%5zu values): direct %7.3f ms, bridge %7.3f ms (reading the call's JSON %.3f ms)\n", rows,
                    rows * catalogue.batch_columns.size(), direct_time / n * 1000, bridge_time / n * 1000, times.parse / n * 1000);
    }
    std::printf("\n");
}

void bench_search(const Options& options, const Catalogue& catalogue) {
    const auto dir = options.dir / "search";
    fresh_dir(dir);
    migrate(dir);
    {
        DirectDatabase db(dir / "tavrinos.db");
        bulk_load(db, catalogue);
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    sql::SqlBridge bridge(dir, migrations::migration_registry());
    if (auto loaded = bridge.load(db_name); !loaded) die(loaded.error());
    DirectDatabase direct(dir / "tavrinos.db");

    std::string const query = options.search_query.empty() ? std::string(product_search_sql) : options.search_query;
    const bool with_phrase = query.find("$3") != std::string::npos;
    const auto texts = typical_search_texts(options.search_texts);
    std::vector<std::string> messages;
    std::vector<std::vector<Value>> direct_values;
    for (const auto& text : texts) {
        sql::Json values = sql::Json::array({contains_pattern(text), text});
        if (with_phrase) values.push_back(index_phrase(text));
        messages.push_back(call_text(query, values));
        direct_values.push_back(to_values(values));
    }

    std::printf("searchProducts query (%s): %zu products, %zu batches, %zu texts of 2-4 letters x %d rounds\n",
                options.search_query.empty() ? "plain" : "given", catalogue.products.size(), catalogue.batches.size(), texts.size(),
                options.search_rounds);
    // The bridge's two ways to answer: rows as a value tree dumped to text (parse the call, run,
    // dump), and rows written straight to the text (parse the call, run).
    std::vector<double> tree_ms, text_ms, direct_ms, tree_dump_ms;
    std::map<std::string, std::vector<double>> per_text;
    std::size_t total_rows = 0;
    for (int round = 0; round <= options.search_rounds; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            CallTimes times;
            auto start = Clock::now();
            std::string const tree_reply = bridge_call(bridge, "select", messages[i], &times);
            const double tree_time = seconds_since(start) * 1000;
            start = Clock::now();
            const auto args = sql::Json::parse(messages[i]);
            const auto text_reply = sql::call_sql_select_text(bridge, args);
            const double text_time = seconds_since(start) * 1000;
            if (!text_reply) die(text_reply.error());
            start = Clock::now();
            std::size_t const rows = direct.rows(query, direct_values[i]);
            const double direct_time = seconds_since(start) * 1000;
            if (round == 0) {
                // Warm-up; and both ways must give the same text.
                if (tree_reply != *text_reply) die("the text answer differs from the dumped tree for \"" + texts[i] + "\"");
                continue;
            }
            tree_ms.push_back(tree_time);
            tree_dump_ms.push_back(times.reply * 1000);
            text_ms.push_back(text_time);
            direct_ms.push_back(direct_time);
            per_text[texts[i]].push_back(text_time);
            total_rows += rows;
        }
    }
    auto line = [](const char* label, const std::vector<double>& ms) {
        std::printf("  %-42s p50 %.3f ms, p95 %.3f ms, max %.3f ms\n", label, percentile(ms, 0.5), percentile(ms, 0.95),
                    percentile(ms, 1.0));
    };
    line("bridge, rows as a tree dumped to text:", tree_ms);
    line("  of which dumping the tree:", tree_dump_ms);
    line("bridge, rows written straight to text:", text_ms);
    line("direct:", direct_ms);
    std::printf("  p95 bridge/direct = %.2f (tree %.2f); %.0f joined rows per query on average\n",
                percentile(text_ms, 0.95) / percentile(direct_ms, 0.95), percentile(tree_ms, 0.95) / percentile(direct_ms, 0.95),
                double(total_rows) / double(direct_ms.size()));
    std::vector<std::pair<double, std::string>> slowest;
    for (const auto& [text, times] : per_text) slowest.emplace_back(percentile(times, 0.5), text);
    std::sort(slowest.rbegin(), slowest.rend());
    std::printf("  slowest texts (bridge p50):");
    for (std::size_t i = 0; i < std::min<std::size_t>(5, slowest.size()); ++i)
        std::printf(" \"%s\" %.2f ms%s", slowest[i].second.c_str(), slowest[i].first, i + 1 < 5 ? "," : "");
    std::printf("\n\n");
}

void make_catalogue_file(const Options& options, const Catalogue& catalogue) {
    std::filesystem::create_directories(options.make_catalogue);
    migrate(options.make_catalogue);
    DirectDatabase db(options.make_catalogue / "tavrinos.db");
    bulk_load(db, catalogue);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::printf("%s\n", (options.make_catalogue / "tavrinos.db").c_str());
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after " + arg);
            return argv[++i];
        };
        if (arg == "--products")
            options.products = std::stoi(next());
        else if (arg == "--batches-per-product")
            options.batches_per_product = std::stoi(next());
        else if (arg == "--rounds")
            options.rounds = std::stoi(next());
        else if (arg == "--search-rounds")
            options.search_rounds = std::stoi(next());
        else if (arg == "--only")
            options.only = next();
        else if (arg == "--dir")
            options.dir = next();
        else if (arg == "--make-catalogue")
            options.make_catalogue = next();
        else if (arg == "--print-search-texts")
            options.print_search_texts = true;
        else if (arg == "--search-query-file") {
            std::ifstream file(next(), std::ios::binary);
            if (!file) die("cannot read the search query file");
            options.search_query.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        } else
            die("unknown argument " + arg);
    }
    if (!options.only.empty() && options.only != "upsert" && options.only != "search") die("--only takes upsert or search");
    if (options.dir.empty()) options.dir = std::filesystem::temp_directory_path() / "halvo-sql-bench";
    return options;
}

} // namespace
} // namespace halvo::bench

int main(int argc, char** argv) {
    using namespace halvo::bench;
    const Options options = parse(argc, argv);
    if (options.print_search_texts) {
        std::printf("%s\n", halvo::sql::Json(typical_search_texts(options.search_texts)).dump().c_str());
        return 0;
    }
    const Catalogue catalogue = make_catalogue(options.products, options.batches_per_product);
    if (!options.make_catalogue.empty()) {
        make_catalogue_file(options, catalogue);
        return 0;
    }
    std::printf("SQLite %s\n\n", sqlite3_libversion());
    if (options.only != "search") {
        bench_upsert(options, "products", catalogue.product_columns, catalogue.products);
        // As many batch rows as product rows, so that the two figures compare.
        const std::vector<halvo::sql::Json> batches(catalogue.batches.begin(),
                                                    catalogue.batches.begin() +
                                                        std::ptrdiff_t(std::min(catalogue.batches.size(), catalogue.products.size())));
        bench_upsert(options, "batches", catalogue.batch_columns, batches);
        bench_statement_sizes(options, catalogue);
    }
    if (options.only != "upsert") bench_search(options, catalogue);
    std::filesystem::remove_all(options.dir);
    return 0;
}
