/*
 * Builds pharmacy rows from a seeded random generator and turns them into SQL text with the values
 * to bind. make_catalogue passes one generator through each draw, so adding, removing or moving a
 * draw changes the rows that follow. Rows are JSON objects keyed by column name, and the upsert
 * functions look cells up by the names in the column lists, so keys and lists must agree. The
 * remaining functions prepare search input: short texts cut from the same word lists, and their
 * escaped forms for the product query.
 */
#include "catalogue.h"

#include <array>
#include <cstdio>
#include <random>

namespace halvo::bench {
namespace {

// Generic names (salts) and brand-like stems common on a pharmacy's shelves.
constexpr std::array salts = {
    "Paracetamol",  "Ibuprofen",      "Amoxicillin",      "Clavulanic Acid",  "Azithromycin",   "Cetirizine",        "Loratadine",
    "Omeprazole",   "Esomeprazole",   "Pantoprazole",     "Metformin",        "Glimepiride",    "Sitagliptin",       "Atorvastatin",
    "Rosuvastatin", "Amlodipine",     "Losartan",         "Valsartan",        "Bisoprolol",     "Metronidazole",     "Ciprofloxacin",
    "Levofloxacin", "Cefixime",       "Ceftriaxone",      "Diclofenac",       "Naproxen",       "Mefenamic Acid",    "Tramadol",
    "Domperidone",  "Ondansetron",    "Loperamide",       "Ranitidine",       "Famotidine",     "Salbutamol",        "Montelukast",
    "Prednisolone", "Dexamethasone",  "Hydrocortisone",   "Vitamin C",        "Vitamin D3",     "Calcium Carbonate", "Ferrous Sulfate",
    "Folic Acid",   "Zinc Sulfate",   "Multivitamin",     "Chlorpheniramine", "Fexofenadine",   "Levocetirizine",    "Clopidogrel",
    "Aspirin",      "Warfarin",       "Insulin Glargine", "Gliclazide",       "Enalapril",      "Captopril",         "Hydrochlorothiazide",
    "Furosemide",   "Spironolactone", "Fluconazole",      "Clotrimazole",     "Miconazole",     "Terbinafine",       "Acyclovir",
    "Albendazole",  "Mebendazole",    "Ivermectin",       "Doxycycline",      "Clarithromycin", "Erythromycin",      "Nitrofurantoin"};

constexpr std::array stems = {
    "Pana",   "Calpo", "Bru",   "Amo",    "Augmen", "Zith",   "Ceti",   "Lora",  "Omez",   "Nex",   "Panto", "Gluco",  "Ama",    "Janu",
    "Lipi",   "Rosu",  "Norva", "Cozaa",  "Diova",  "Conco",  "Flagy",  "Cipro", "Leflo",  "Cefi",  "Rocef", "Volta",  "Napro",  "Ponsta",
    "Trama",  "Motil", "Zofra", "Imodi",  "Zanta",  "Pepci",  "Vento",  "Singu", "Predni", "Decad", "Corti", "Celi",   "Sunny",  "Calci",
    "Feso",   "Foli",  "Zinco", "Surbe",  "Avil",   "Telfa",  "Xyza",   "Plavi", "Dispri", "Warfa", "Lantu", "Diamic", "Renite", "Capo",
    "Esidri", "Lasi",  "Aldac", "Diflu",  "Canes",  "Daktar", "Lamisi", "Zovir", "Zenta",  "Vermo", "Ivera", "Vibra",  "Klari",  "Erythro",
    "Macro",  "Medi",  "Neo",   "Pharma", "Vita",   "Cure",   "Heal",   "Relie", "Rapi",   "Max"};

constexpr std::array forms = {"Tablet", "Capsule", "Syrup", "Suspension", "Injection", "Cream", "Drops", "Sachet", "Gel", "Inhaler"};
constexpr std::array strengths = {"5mg",   "10mg",  "20mg",  "25mg",  "40mg", "50mg", "100mg", "120mg", "200mg",
                                  "250mg", "400mg", "500mg", "625mg", "1g",   "5ml",  "60ml",  "90ml",  "120ml"};
constexpr std::array makers = {"GSK",        "Abbott",        "Getz Pharma", "Searle",   "Sami Pharma",
                               "Martin Dow", "Hilton Pharma", "Ferozsons",   "Highnoon", "Bosch Pharma",
                               "CCL",        "AGP",           "Pfizer",      "Novartis", "Sanofi"};
constexpr std::array categories = {"Analgesic", "Antibiotic", "Antihistamine", "Antacid",     "Antidiabetic",
                                   "Cardiac",   "Vitamin",    "Dermatology",   "Respiratory", "Gastro"};
constexpr std::array packs = {"10 x 10", "1 x 10", "2 x 10", "3 x 10", "1 x 14", "60 ml", "120 ml", "1 vial", "15 g", "1 x 6"};

// Lays two 64-bit draws out as a version 4 UUID. The literal 4 is the version, and 0x8000 with a
// 14-bit mask keeps the fourth group between 8000 and bfff, as the variant requires. The buffer
// holds 36 characters and the terminator.
std::string uuid_from(std::mt19937_64& random) {
    std::uint64_t const high = random();
    std::uint64_t const low = random();
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", unsigned(high >> 32), unsigned((high >> 16) & 0xffff),
                  unsigned(high & 0x0fff), unsigned(0x8000 | ((low >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(low & 0xffffffffffffull));
    return text;
}

// Uses up one draw per call. The array must not be empty, since its size is the divisor.
template <typename Array>
const char* pick(const Array& items, std::mt19937_64& random) {
    return items[random() % items.size()];
}

} // namespace

// The batch's is_active test sits in the join, so a product with no active batch still gives one
// row, with null batch columns; in WHERE it would drop that product. LIMIT counts joined rows:
// with three active batches each, 200 rows cover about 67 products. The ESCAPE clauses belong with
// the backslashes that contains_pattern adds.
const char* const product_search_sql =
    "SELECT p.id AS id, p.name AS name, p.salt AS salt, "
    "b.id AS batch_id, b.batch_no AS batch_no, b.exp_date AS exp_date, b.qty_remaining AS qty_remaining, "
    "b.sale_price_minor AS sale_price_minor, b.currency_code AS currency_code "
    "FROM products p LEFT JOIN batches b ON b.product_id = p.id AND b.is_active = 1 "
    "WHERE p.is_active = 1 AND (p.name LIKE $1 ESCAPE '\\' OR p.salt LIKE $1 ESCAPE '\\' OR p.barcode = $2) "
    "ORDER BY p.name LIMIT 200";

// Neither count may be negative, because both are cast to unsigned sizes for the reservations.
// Zero products still gives the column lists, with no rows.
Catalogue make_catalogue(int product_count, int batches_per_product, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    Catalogue catalogue;
    catalogue.product_columns = {"id",      "org_id",    "name",     "salt",      "manufacturer",
                                 "barcode", "pack_size", "category", "is_active", "updated_at"};
    catalogue.batch_columns = {"id",        "org_id",        "product_id",       "batch_no",
                               "exp_date",  "qty_remaining", "sale_price_minor", "currency_code",
                               "is_active", "updated_at"};
    catalogue.products.reserve(std::size_t(product_count));
    catalogue.batches.reserve(std::size_t(product_count) * std::size_t(batches_per_product));
    for (int i = 0; i < product_count; ++i) {
        std::string const id = uuid_from(random);
        // The parts are drawn independently, so names can repeat, a stem can be doubled, and a
        // strength such as 60ml can meet Tablet. The salt below is likewise unrelated to the name.
        std::string name =
            std::string(pick(stems, random)) + pick(stems, random) + " " + pick(strengths, random) + " " + pick(forms, random);
        char barcode[16];
        // Thirteen digits, different for each product: i = 42 gives 8960000000042.
        std::snprintf(barcode, sizeof barcode, "896%010d", i);
        sql::Json product = sql::Json::object();
        product["id"] = id;
        product["org_id"] = bench_org_id;
        product["name"] = name;
        product["salt"] = pick(salts, random);
        product["manufacturer"] = pick(makers, random);
        product["barcode"] = barcode;
        product["pack_size"] = pick(packs, random);
        product["category"] = pick(categories, random);
        // About one product in 50 is inactive, which gives the search's is_active filter something
        // to leave out.
        product["is_active"] = random() % 50 == 0 ? 0 : 1;
        product["updated_at"] = "2025-06-01T08:00:00.000000+00:00";
        catalogue.products.push_back(std::move(product));
        for (int b = 0; b < batches_per_product; ++b) {
            char expiry[11];
            // Days stop at 28 so that the date exists in every month; years run from 2024 to 2027.
            std::snprintf(expiry, sizeof expiry, "%04d-%02d-%02d", 2024 + int(random() % 4), 1 + int(random() % 12),
                          1 + int(random() % 28));
            sql::Json batch = sql::Json::object();
            batch["id"] = uuid_from(random);
            batch["org_id"] = bench_org_id;
            batch["product_id"] = id;
            batch["batch_no"] = "B" + std::to_string(100000 + random() % 900000);
            batch["exp_date"] = expiry;
            // The second draw happens only when the first is not a multiple of six, so the number
            // of draws varies between batches. About a sixth of the batches end up with no stock.
            batch["qty_remaining"] = std::int64_t(random() % 6 == 0 ? 0 : random() % 500);
            batch["sale_price_minor"] = std::int64_t(500 + random() % 500000);
            batch["currency_code"] = "PKR";
            batch["is_active"] = 1;
            batch["updated_at"] = "2025-06-01T08:00:00.000000+00:00";
            catalogue.batches.push_back(std::move(batch));
        }
    }
    return catalogue;
}

// The range from first to first + count must lie within rows, and count must be at least 1, or
// VALUES has nothing after it. Table and column names go into the text unquoted, so they must be
// plain identifiers.
Statement upsert_statement(const std::string& table, const std::vector<std::string>& columns, const std::vector<sql::Json>& rows,
                           std::size_t first, std::size_t count) {
    Statement statement{"INSERT OR REPLACE INTO " + table + " (", sql::Json::array()};
    for (std::size_t c = 0; c < columns.size(); ++c) statement.query += (c == 0 ? "" : ", ") + columns[c];
    statement.query += ") VALUES ";
    for (std::size_t r = 0; r < count; ++r) {
        statement.query += r == 0 ? "(" : ", (";
        for (std::size_t c = 0; c < columns.size(); ++c) {
            // With 10 columns, the third column of the second row gets 1 * 10 + 2 + 1 = $13, and
            // its value lands at index 12 of the array.
            statement.query += (c == 0 ? "$" : ", $") + std::to_string(r * columns.size() + c + 1);
            const auto& row = rows[first + r];
            auto found = row.find(columns[c]);
            // A missing key still adds a null; skipping it would shift every later value away from
            // its placeholder.
            statement.values.push_back(found == row.end() ? sql::Json(nullptr) : *found);
        }
        statement.query += ")";
    }
    return statement;
}

std::vector<Statement> upsert_statements(const std::string& table, const std::vector<std::string>& columns,
                                         const std::vector<sql::Json>& rows) {
    std::vector<Statement> statements;
    // 120 rows give chunks of 50, 50 and 20. Full chunks share the same query text, so a cache of
    // prepared statements keyed by text can reuse one; a shorter last chunk needs its own. No rows
    // give no statements.
    for (std::size_t first = 0; first < rows.size(); first += upsert_chunk_rows) {
        std::size_t const count = std::min<std::size_t>(upsert_chunk_rows, rows.size() - first);
        statements.push_back(upsert_statement(table, columns, rows, first, count));
    }
    return statements;
}

// Escapes LIKE's wildcards and the escape character itself, so typed text matches literally: 5%_a
// becomes %5\%\_a%. Empty text gives %%, which matches any non-null value.
std::string contains_pattern(const std::string& text) {
    std::string pattern = "%";
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

// In double quotes, inner ones doubled.
std::string index_phrase(const std::string& text) {
    // For example, a"b becomes "a""b", and words separated by spaces stay in one phrase.
    std::string phrase = "\"";
    for (char c : text) {
        if (c == '"') phrase += '"';
        phrase += c;
    }
    return phrase + "\"";
}

// Has its own generator, so the texts don't depend on the catalogue's size or seed. The same text
// can come up more than once.
std::vector<std::string> typical_search_texts(int count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::string> texts;
    while (int(texts.size()) < count) {
        // Half from brand stems (what is on the box), half from salts (what the doctor wrote).
        std::string const word = random() % 2 == 0 ? pick(stems, random) : pick(salts, random);
        std::size_t const length = 2 + random() % 3;
        // Some stems have only three letters, so a wanted length of four skips them; the loop
        // counts finished texts and draws again.
        if (word.size() < length) continue;
        // Two times in three the text is the word's beginning, otherwise it may start anywhere it
        // fits: three letters of an 11-letter word start at 0 to 8.
        std::size_t const start = random() % 3 == 0 ? random() % (word.size() - length + 1) : 0;
        std::string text = word.substr(start, length);
        // SQLite's LIKE ignores ASCII case by default, so lowercase text still finds the
        // capitalised names. The cast keeps a negative char from reaching tolower, where it would
        // be undefined.
        for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
        texts.push_back(text);
    }
    return texts;
}

} // namespace halvo::bench
