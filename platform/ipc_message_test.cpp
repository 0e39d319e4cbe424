#include "platform/ipc_message.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace halvo::platform {
namespace {

using packed::Json;

// What the general reader alone makes of `text`, and what the call reader makes of it once its
// packed lists are arrays again, as comparable texts ("discarded" for a refused text). The dump
// keeps number types apart (5 and 5.0 differ).
std::string general(std::string_view text) {
    auto value = Json::parse(text, nullptr, false);
    return value.is_discarded() ? "discarded" : value.dump();
}

std::string ours(std::string_view text) {
    auto value = read_message(text);
    if (value.is_discarded()) return "discarded";
    packed::unpack_lists(value);
    return value.dump();
}

// Types matter beyond the text: a number from 0 is unsigned in the general reader.
bool same_types(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        auto i = a.begin();
        auto j = b.begin();
        for (; i != a.end(); ++i, ++j) {
            if (i.key() != j.key() || !same_types(i.value(), j.value())) return false;
        }
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (!same_types(a[k], b[k])) return false;
        }
    }
    return true;
}

void expect_same_as_general(std::string_view text) {
    ASSERT_EQ(ours(text), general(text)) << text;
    auto mine = read_message(text);
    auto theirs = Json::parse(text, nullptr, false);
    if (theirs.is_discarded()) return;
    packed::unpack_lists(mine);
    EXPECT_TRUE(same_types(mine, theirs)) << text;
}

std::string batch_message(int statements, int rows) {
    Json values = Json::array();
    Json list = Json::array();
    for (int s = 0; s < statements; ++s) {
        Json v = Json::array();
        for (int r = 0; r < rows; ++r) {
            v.push_back("6f1c2d4e-0000-4000-8000-" + std::to_string(100000000000 + s * rows + r));
            v.push_back("Panadol Extra " + std::to_string(r));
            v.push_back(nullptr);
            v.push_back(r * 7);
            v.push_back(-r);
            v.push_back(r % 2 == 0);
        }
        list.push_back(s == 0 ? Json{{"query", "INSERT INTO t VALUES ($1)"}, {"values", v}} : Json{{"values", v}});
    }
    return Json{{"cmd", "sql|execute_batch"},
                {"args", {{"db", "sqlite:t.db"}, {"statements", list}}},
                {"halvoReplyAsText", true},
                {"halvoFrame", "0123456789abcdef0123456789abcdef"}}
        .dump();
}

TEST(IpcMessage, ReadsEveryTextAsTheGeneralReaderDoes) {
    const std::string deep_open(100, '[');
    const std::string deep_close(100, ']');
    const char* const cases[] = {
        // the counter's own calls
        R"({"cmd":"sql|select","args":{"db":"sqlite:tavrinos.db","query":"SELECT 1","values":[]}})",
        R"({"cmd":"sql|execute","args":{"db":"sqlite:tavrinos.db","query":"UPDATE t SET a = $1","values":["x",1,null,true,false]}})",
        R"({"cmd":"echo","args":{"values":[1,2,3],"nested":{"list":["a","b"]}}})",
        // every plain kind, and the edges of whole numbers
        R"([0,-0,1,-1,9223372036854775807,9223372036854775808,-9223372036854775808,18446744073709551615])",
        R"([18446744073709551616,-9223372036854775809])",
        R"([1.5,1e3,1E3,-0.0,0.1e-2])",
        R"(["", "a b", "µg 500", "\u00b5", "tab\tin", "quote \" in", "slash \/", "\ud83d\ude00"])",
        // mixed and nested arrays, empty ones, objects in lists
        R"([1,{"a":[2,3]},[4,[5,"six"]],[],{}])",
        R"([[1,2],[3]])",
        R"({"a":[],"b":{},"c":[[]]})",
        // repeated names: first place, last value
        R"({"a":1,"b":2,"a":[3,4]})",
        // white space wherever it may be
        " \t\r\n{ \"a\" : [ 1 , \"x\" , null ] , \"b\" : { } } \n",
        // malformed: refused by both
        "",
        " ",
        "{",
        "}",
        "[1,]",
        "[,1]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{a:1}",
        "[01]",
        "[-]",
        "[--1]",
        "[1.]",
        "[.5]",
        "[+1]",
        "[tru]",
        "[nul]",
        "[True]",
        "\"unterminated",
        "[\"a\"] x",
        "{} {}",
        "[1 2]",
        "[\"ctrl \x01\"]",
        "[\"\\x\"]",
        "[\"\\ud800\"]",
        "[\"\\udc00x\"]",
        // invalid UTF-8: an overlong form, a surrogate, a stray continuation, a cut sequence
        "[\"\xc0\xaf\"]",
        "[\"\xed\xa0\x80\"]",
        "[\"\x80\"]",
        "[\"\xe2\x82\"]",
        "[\"\xf4\x90\x80\x80\"]",
        // valid UTF-8 of every length
        "[\"\xc2\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"]",
        // a byte-order mark (the general reader skips it)
        "\xef\xbb\xbf{\"cmd\":\"echo\"}",
    };
    for (const char* text : cases) expect_same_as_general(text);
    expect_same_as_general(deep_open + "1" + deep_close);
    expect_same_as_general(deep_open + deep_close.substr(1));
}

TEST(IpcMessage, EveryCutAndEveryChangedByteOfACallReadsAsTheGeneralReaderDoes) {
    const std::string text = batch_message(2, 3);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) expect_same_as_general(std::string_view(text).substr(0, cut));
    std::mt19937 random(20261216);
    const char replacements[] = {'"', '\\', ',', ':', '[', ']', '{', '}', '0', '-', '.', 'e', ' ', 'x', '\x01', '\x80', '\xc3'};
    for (int round = 0; round < 4000; ++round) {
        std::string changed = text;
        const auto at = random() % changed.size();
        changed[at] = replacements[random() % sizeof replacements];
        expect_same_as_general(changed);
    }
}

TEST(IpcMessage, ALargeWriteIsReadQuicklyWithItsValuesPacked) {
    const std::string text = batch_message(400, 50);
    const auto quick = read_message_quickly(text);
    ASSERT_TRUE(quick.has_value()) << "the counter's catalogue write must not need the general reader";
    const auto& statements = quick->at("args").at("statements");
    ASSERT_EQ(statements.size(), 400u);
    for (const auto& statement : statements) EXPECT_TRUE(packed::is_packed(statement.at("values")));
    EXPECT_EQ(ours(text), general(text));
    // Texts the quick reader leaves alone still read the same.
    EXPECT_FALSE(read_message_quickly(R"({"a":"escaped \" quote"})").has_value());
    EXPECT_FALSE(read_message_quickly(R"({"a":[1.5]})").has_value());
}

} // namespace
} // namespace halvo::platform
