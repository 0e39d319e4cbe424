#pragma once

// A generated pharmacy catalogue for measurements: products with brand-like names, salts and
// barcodes, and their batches, made the same way on every run (fixed seed). Also the
// statements the counter sends for it: the 50-row upserts and the product search, so that a
// benchmark through the bridge and one straight on SQLite run exactly the same SQL.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sql/json_values.h"

namespace halvo::bench {

inline constexpr int upsert_chunk_rows = 50; // as the counter's upsertRows
inline constexpr const char* bench_org_id = "0b6f3c1e-5a47-4d2b-9c1e-3f2a1b0c9d8e";

struct Catalogue {
    std::vector<std::string> product_columns;
    std::vector<std::string> batch_columns;
    std::vector<sql::Json> products; // row objects keyed by column
    std::vector<sql::Json> batches;
};

Catalogue make_catalogue(int product_count, int batches_per_product, std::uint64_t seed = 20250615);

// "INSERT OR REPLACE INTO t (c1, ...) VALUES ($1, ...), (...)" and its values, numbered
// through the chunk (column c of row r is $(r * columns + c + 1)).
struct Statement {
    std::string query;
    sql::Json values; // array
};
Statement upsert_statement(const std::string& table, const std::vector<std::string>& columns, const std::vector<sql::Json>& rows,
                           std::size_t first, std::size_t count);

// All chunks of `rows` in order.
std::vector<Statement> upsert_statements(const std::string& table, const std::vector<std::string>& columns,
                                         const std::vector<sql::Json>& rows);

// The counter's product search (same text as in ui/data/store.ts); $1 = pattern, $2 = text.
extern const char* const product_search_sql;
std::string contains_pattern(const std::string& text);
// The text as one phrase of the substring index's query language ($3 of the counter's statement).
std::string index_phrase(const std::string& text);

// Typical two- to four-letter texts a cashier types, taken from the catalogue's vocabulary.
std::vector<std::string> typical_search_texts(int count, std::uint64_t seed = 7);

} // namespace halvo::bench
