/*
 * Runs whole applications against a fake window backend and checks what pages, windows, threads
 * and the caller of the run get to see. A test fills a Builder with commands or services and hands
 * it to RunningApp. It then acts as the page through call or send_ipc, as native code through
 * app(), or as the user through the backend. Answers come back as Result values that are compared
 * whole, error text included, so rewording a refusal breaks tests here. What the backend did is
 * read from the shared fake world under its mutex. Tests about the end of a run first wait for the
 * outcome, because the teardown has joined the application's threads by then.
 */
#include "platform/app.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/packed_list.h"
#include "platform/services/process_service.h"
#include "platform/testing/running_app.h"

namespace halvo::platform {
namespace {

using testing::basic_context;
using testing::RunningApp;

constexpr const char* k_local_page = "halvo://localhost/index.html";
// The host is localhost here too, but scheme and port differ from the local page, so this counts
// as another origin and its calls are refused.
constexpr const char* k_remote_page = "https://localhost:5443/en/dashboard";

// Gives the tests two plain commands: "echo" returns its arguments, which shows that they arrived
// whole, and "where" returns the caller as the dispatch described it, which shows what identity a
// call was given.
Builder builder_with_echo() {
    Builder builder;
    CommandTable table;
    // A call without args is answered with an empty object, not null, so a handler sees an object
    // even when the page sent none.
    table.add("echo", [](CommandCall call, IpcReply reply) { reply.resolve(call.args); });
    table.add("where", [](CommandCall call, IpcReply reply) {
        reply.resolve(Json{{"webview", call.caller.webview_label}, {"window", call.caller.window_label}, {"origin", call.caller.origin}});
    });
    builder.commands(std::move(table));
    return builder;
}

// A second window, "print-preview", showing a local page: the permission table grants it nothing.
bool open_print_preview(RunningApp& running) {
    WindowConfig other;
    other.label = "print-preview";
    other.title = "Halvo";
    other.inner_size = {480, 760};
    // No label is set on the view. The tests still call from a web view named "print-preview" and
    // expect a permission refusal rather than "unknown", so the view must end up under the
    // window's label.
    WebViewOptions view;
    view.url = k_local_page;
    return static_cast<bool>(running.app().create_window(other, view));
}

// Each row is one message from one page and the exact answer to it. The rows also fix the order of
// the checks: an unknown command is "not found" for the local page but "not allowed" for a remote
// one, so permission is decided before the name is looked up, and a refused page does not learn
// which commands exist.
TEST(AppIpc, CallsAreCheckedAndRoutedByShapeNamePermissionAndTable) {
    RunningApp running(builder_with_echo(), basic_context());
    ASSERT_TRUE(running.running());
    const struct {
        const char* page;
        Json message;
        // A Result holds either the value or the error, so one column serves both the rows that
        // succeed and those that are refused.
        Result<Json> expected;
    } cases[] = {
        {k_local_page, {{"cmd", "echo"}, {"args", {{"a", 1}}}}, Json{{"a", 1}}},
        {k_local_page, {{"cmd", "echo"}}, Json::object()},
        {k_local_page, {{"cmd", "app|version"}}, Json("0.3.23")},
        {k_local_page, {{"cmd", "app|name"}, {"args", nullptr}}, Json("Halvo")},
        {k_local_page, {{"cmd", "where"}}, Json{{"webview", "main"}, {"window", "main"}, {"origin", "halvo://localhost"}}},
        {k_local_page, {{"cmd", "no_such_command"}}, fail("command no_such_command not found")},
        {k_local_page, {{"cmd", "window|title"}}, fail("window|title is not available")},
        {k_local_page, {{"cmd", "app|no_such_operation"}}, fail("app|no_such_operation is not available")},
        {k_local_page, {{"cmd", 42}}, fail("invalid call: cmd must be a non-empty text")},
        {k_local_page, {{"cmd", ""}}, fail("invalid call: cmd must be a non-empty text")},
        {k_local_page, {{"cmd", "echo"}, {"args", {1, 2}}}, fail("invalid call: args must be an object")},
        {k_local_page, Json::array({"echo"}), fail("invalid call: expected an object {cmd, args}")},
        // The same calls from a page of another origin in the same web view are refused.
        {k_remote_page, {{"cmd", "echo"}}, fail("echo not allowed")},
        {k_remote_page, {{"cmd", "app|version"}}, fail("app|version not allowed")},
        {k_remote_page, {{"cmd", "no_such_command"}}, fail("no_such_command not allowed")},
        {"data:text/html,x", {{"cmd", "echo"}}, fail("echo not allowed")},
        {"halvo://localhost.evil/index.html", {{"cmd", "echo"}}, fail("echo not allowed")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(running.call("main", c.page, c.message), c.expected) << c.page << " " << c.message.dump();
    }
    // This text is not JSON, so it cannot go through call, which takes a Json value; send_ipc
    // takes the raw text. It must get the same refusal as a well-formed message that is not an
    // object.
    EXPECT_EQ(running.backend().send_ipc("main", k_local_page, "{not json").get(),
              Result<Json>(fail("invalid call: expected an object {cmd, args}")));
}

// The page address is the local one in every call here, so the halvoFrame field alone decides. A
// call without the right token is treated like one from a foreign page and gets the ordinary "not
// allowed" text.
TEST(AppIpc, OnlyCallsCarryingTheTopFramesTokenHaveThePagesOrigin) {
    RunningApp running(builder_with_echo(), basic_context());
    const std::string token = "0123456789abcdef0123456789abcdef";
    // The last argument of send_ipc is the token that belongs to the page; the one inside the
    // message is what the caller claims. The two must match.
    auto call = [&](Json message) { return running.backend().send_ipc("main", k_local_page, message.dump(), token).get(); };
    const Result<Json> refused = fail("where not allowed");
    EXPECT_EQ(call({{"cmd", "where"}, {"halvoFrame", token}}),
              Result<Json>(Json{{"webview", "main"}, {"window", "main"}, {"origin", "halvo://localhost"}}));
    EXPECT_EQ(call({{"cmd", "where"}}), refused) << "a sub-frame's call carries no token";
    // Only the last character differs, e instead of f, so a comparison that stopped early would
    // let this call through.
    EXPECT_EQ(call({{"cmd", "where"}, {"halvoFrame", "0123456789abcdef0123456789abcdee"}}), refused);
    EXPECT_EQ(call({{"cmd", "where"}, {"halvoFrame", ""}}), refused);
    // The right token wrapped in a list is still refused: the field has to be a text, and a value
    // of another type must lead to a refusal rather than an exception.
    EXPECT_EQ(call({{"cmd", "where"}, {"halvoFrame", Json::array({token})}}), refused);
    // A service operation, here with a number as token, passes through the same check as the plain
    // commands above.
    EXPECT_EQ(call({{"cmd", "app|version"}, {"halvoFrame", 1}}), Result<Json>(fail("app|version not allowed")));
}

// A counter service: "add" runs on the lane named by its "key", "peek" on no lane. Each key's
// total is touched only on its lane, so lane order alone keeps it whole.
class TallyService final : public Service {
public:
    TallyService() {
        declare({
            {"add",
             [this](App&, const ServiceCall& call) -> Result<Json> {
                 // The key indexes a fixed array of four without a range check, so callers must
                 // keep it between 0 and 3; the test does so with n % 4.
                 auto& total = m_totals[call.args.at("key").get<int>()];
                 const auto before = total;
                 // Yielding between the read and the write invites another thread in. If two adds
                 // for one key overlapped, both could read 5 and both write 6, and one would be
                 // lost; the sum at the end of the test would then be too small.
                 std::this_thread::yield();
                 total = before + call.args.at("by").get<int>();
                 return total;
             }},
            {"peek", [](App&, const ServiceCall& call) -> Result<Json> { return call.args.value("n", 0); }},
        });
    }
    std::string_view name() const override { return "tally"; }
    std::string lane(std::string_view operation, const Json& args) const override {
        // An add with key 2 goes to the lane "tally-2", so adds for one key follow one another
        // while different keys may run side by side. A missing key counts as 0.
        return operation == "add" ? "tally-" + std::to_string(args.value("key", 0)) : std::string();
    }
    // Neither atomic nor locked, so the test may read it only once every add has been answered.
    std::array<std::int64_t, 4> m_totals{};
};

// Six threads make 60 rounds of three calls each. Two things are checked: that no caller receives
// another's answer, and that adds on one lane never overlap.
TEST(AppIpc, CallsFromManyThreadsAtOnceEachGetTheirOwnAnswer) {
    auto builder = builder_with_echo();
    auto tally = std::make_unique<TallyService>();
    // Taken before the service is moved into the builder. Moving the unique_ptr leaves the object
    // where it is, so the pointer stays good for as long as the application owns the service.
    auto* totals = &tally->m_totals;
    builder.service(std::move(tally));
    RunningApp running(std::move(builder), basic_context());
    ASSERT_TRUE(running.running());
    constexpr int threads = 6;
    constexpr int calls = 60;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run; everything else is shared by reference and outlives the joins below.
        callers.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                // Unique over all threads, since i stays below 1000: round 5 of thread 2 sends
                // 2005. An answer handed to the wrong caller therefore shows as a mismatch.
                const int n = t * 1000 + i;
                // Plain commands, lane operations and plain service operations, interleaved.
                const auto echoed = running.call("main", k_local_page, {{"cmd", "echo"}, {"args", {{"n", n}}}});
                const auto peeked = running.call("main", k_local_page, {{"cmd", "tally|peek"}, {"args", {{"n", n}}}});
                // 1000 is divisible by 4, so the key equals i % 4 and all threads walk through the
                // same keys in step, which makes them meet on one lane. Each key receives 15 adds
                // from each thread, 90 in all.
                const auto added = running.call("main", k_local_page, {{"cmd", "tally|add"}, {"args", {{"key", n % 4}, {"by", 1}}}});
                // Only the success of the add is checked, because the total it returns depends on
                // how the threads interleave.
                if (echoed != Result<Json>(Json{{"n", n}}) || peeked != Result<Json>(Json(n)) || !added) ++wrong;
            }
        });
    }
    // The totals are plain integers, so they are read only after every caller has its answers and
    // has ended.
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
    // No lost update on any lane: every add counted once.
    std::int64_t sum = 0;
    for (const auto total : *totals) sum += total;
    // 6 threads times 60 calls make 360. A lost update lowers the sum, whichever key it happened
    // on.
    EXPECT_EQ(sum, threads * calls);
}

// A service whose "rows" answers as JSON text as well as a value: the dispatch takes the text,
// and a reply without a taker for text reads it back into the same value.
class RowsService final : public Service {
public:
    // The operation is declared twice under one name, once answering a value and once a text. Both
    // forms go through answer(), so they cannot drift apart in content.
    RowsService() {
        declare({{"rows", [](App&, const ServiceCall& call) -> Result<Json> { return answer(call); }}});
        declare_text_answers({{"rows", [this](App&, const ServiceCall& call) -> Result<JsonText> {
                                   // Counted before anything can fail, so failing and broken calls
                                   // count as well. The test relies on this when it expects 3
                                   // after its three cases.
                                   ++m_text_calls;
                                   auto value = answer(call);
                                   if (!value) return fail(value.error());
                                   // Cut off in the middle of an object, so it is not valid JSON.
                                   // The page must get a clear error for it instead of the
                                   // fragment.
                                   if (call.args.value("broken", false)) return JsonText{"[{\"cut\":"};
                                   return JsonText{value->dump()};
                               }}});
    }
    std::string_view name() const override { return "rows"; }
    std::atomic<int> m_text_calls{0};

private:
    static Result<Json> answer(const ServiceCall& call) {
        if (call.args.contains("fail")) return fail(call.args.at("fail").get<std::string>());
        // The values are ones that a careless conversion would change: 9007199254740993 is 2^53 +
        // 1, which a double would round to ...992, and the text holds a non-ASCII letter, a line
        // break and a quote, all of which need correct escaping.
        return Json::parse(R"([{"id":"a","n":9007199254740993,"x":0.1,"t":"\u00e9\n\""},{"id":"b","n":null,"x":-2.5,"t":""}])");
    }
};

TEST(AppIpc, AnOperationThatAnswersAsTextGivesThePageTheSameValue) {
    auto builder = builder_with_echo();
    auto rows = std::make_unique<RowsService>();
    auto* text_calls = &rows->m_text_calls;
    builder.service(std::move(rows));
    RunningApp running(std::move(builder), basic_context());
    ASSERT_TRUE(running.running());
    const struct {
        Json args;
        Result<Json> expected;
    } cases[] = {
        {Json::object(), Json::parse(R"([{"id":"a","n":9007199254740993,"x":0.1,"t":"\u00e9\n\""},{"id":"b","n":null,"x":-2.5,"t":""}])")},
        {{{"fail", "no such table: p"}}, fail("no such table: p")},
        {{{"broken", true}}, fail("the shell's answer cannot be given to the page")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(running.call("main", k_local_page, {{"cmd", "rows|rows"}, {"args", c.args}}), c.expected) << c.args.dump();
    }
    // One text call for each case proves that the dispatch chose the text form. If it had used the
    // value form the answers of the first two cases would look the same, but the counter would
    // have stayed at 0.
    EXPECT_EQ(text_calls->load(), 3);
    // The permission table still decides first.
    EXPECT_EQ(running.call("main", k_remote_page, {{"cmd", "rows|rows"}}), Result<Json>(fail("rows|rows not allowed")));
    // Still 3: the refused call never reached the service.
    EXPECT_EQ(text_calls->load(), 3);
}

// Checks the reply object by itself, without an application: the first settlement wins, it goes to
// the taker for its kind, and a reply that is dropped still answers.
TEST(AppIpc, AReplyHandsTextToItsTextTakerAndAnswersOnce) {
    struct Seen {
        std::vector<Result<Json>> values;
        std::vector<Result<JsonText>> texts;
    };
    // The takers hold a reference to seen, so seen must outlive the reply. Each case below
    // therefore keeps the reply in an inner block; this also runs its destructor before the counts
    // are checked, so a second answer on destruction would be noticed.
    auto make = [](Seen& seen) {
        return IpcReply([&seen](Result<Json> v) { seen.values.push_back(std::move(v)); },
                        [&seen](Result<JsonText> t) { seen.texts.push_back(std::move(t)); });
    };
    {
        Seen seen;
        {
            auto reply = make(seen);
            reply.settle_text(JsonText{"[1,2]"});
            reply.settle_text(JsonText{"[3]"});
            // The third attempt uses the other kind of answer, which must not slip through to the
            // value taker after a text has been given.
            reply.resolve(Json(4));
        }
        ASSERT_EQ(seen.texts.size(), 1u);
        EXPECT_EQ(seen.texts[0], Result<JsonText>(JsonText{"[1,2]"}));
        EXPECT_TRUE(seen.values.empty());
    }
    {
        Seen seen;
        {
            auto reply = make(seen);
            reply.resolve(Json(4));
            reply.settle_text(JsonText{"[3]"});
        }
        EXPECT_TRUE(seen.texts.empty());
        ASSERT_EQ(seen.values.size(), 1u);
        EXPECT_EQ(seen.values[0], Result<Json>(Json(4)));
    }
    {
        // Dropped unanswered: rejected once, through the value taker.
        Seen seen;
        { auto reply = make(seen); }
        ASSERT_EQ(seen.values.size(), 1u);
        EXPECT_EQ(seen.values[0], Result<Json>(fail("the shell dropped this call")));
        EXPECT_TRUE(seen.texts.empty());
    }
}

// Answers with what it was given, and whether its lists arrived packed; "plain" for a service that
// reads only ordinary JSON.
class ListService final : public Service {
public:
    ListService(std::string name, bool packed) : m_name(std::move(name)), m_packed(packed) {
        // Reports how the list arrived, and then the arguments in ordinary form, so that one
        // expected value fits the packed and the plain service apart from the flag.
        declare({{"show", [](App&, const ServiceCall& call) -> Result<Json> {
                      const auto values = call.args.find("values");
                      // Arguments without "values" count as not packed; the end iterator must be
                      // ruled out before it is dereferenced.
                      const bool arrived_packed = values != call.args.end() && packed::is_packed(*values);
                      // The call's arguments are const, so the lists are unpacked in a copy.
                      Json shown = call.args;
                      packed::unpack_lists(shown);
                      return Json{{"args", shown}, {"packed", arrived_packed}};
                  }}});
    }
    std::string_view name() const override { return m_name; }
    // Tells the dispatch which form this service can read. For the same message a service that
    // answers false must get its list as ordinary JSON.
    bool reads_packed_lists() const override { return m_packed; }

private:
    std::string m_name;
    bool m_packed;
};

// Sends calls with a list of 40,000 entries and expects the answers and refusals that small calls
// get, so the quick way of reading large messages must not skip a check or change a value.
TEST(AppIpc, LargeCallsAreCheckedAndAnsweredAsSmallOnesAre) {
    auto builder = builder_with_echo();
    builder.service(std::make_unique<ListService>("packed", true));
    builder.service(std::make_unique<ListService>("plain", false));
    RunningApp running(std::move(builder), basic_context());
    ASSERT_TRUE(running.running());
    const std::string token = "0123456789abcdef0123456789abcdef";
    // A catalogue write's worth of plain values: read quickly, the list packed.
    Json values = Json::array();
    for (int i = 0; i < 20000; ++i) {
        // Adding i keeps the last group at twelve digits and makes each text distinct, so a
        // swapped or repeated entry shows in the comparison.
        values.push_back("6f1c2d4e-0000-4000-8000-" + std::to_string(100000000000 + i));
        // Gives null for i = 0, -6 for 1, -5 for 2, null for 3 and so on up to 19992, so that
        // texts, nulls, negative and positive numbers all mix in one list.
        values.push_back(i % 3 == 0 ? Json(nullptr) : Json(i - 7));
    }
    const Json args{{"db", "sqlite:tavrinos.db"}, {"values", values}};
    auto call = [&](const char* page, Json message) { return running.backend().send_ipc("main", page, message.dump(), token).get(); };
    // Every message from this helper carries the full large arguments, so the refused rows are
    // large calls as well.
    auto message = [&](const char* cmd, const std::string& frame) { return Json{{"cmd", cmd}, {"args", args}, {"halvoFrame", frame}}; };
    const std::string wrong_token = "0123456789abcdef0123456789abcdee";
    const struct {
        const char* what;
        const char* page;
        Json message;
        Result<Json> expected;
    } cases[] = {
        {"packed service", k_local_page, message("packed|show", token), Json{{"args", args}, {"packed", true}}},
        {"plain service", k_local_page, message("plain|show", token), Json{{"args", args}, {"packed", false}}},
        {"command", k_local_page, message("echo", token), args},
        {"wrong frame token", k_local_page, message("packed|show", wrong_token), fail("packed|show not allowed")},
        {"no frame token", k_local_page, Json{{"cmd", "packed|show"}, {"args", args}}, fail("packed|show not allowed")},
        {"other origin", k_remote_page, message("packed|show", token), fail("packed|show not allowed")},
        {"unknown operation", k_local_page, message("packed|drop", token), fail("packed|drop is not available")},
        {"unknown command", k_local_page, message("no_such_command", token), fail("command no_such_command not found")},
        {"args a list", k_local_page, Json{{"cmd", "echo"}, {"args", values}, {"halvoFrame", token}},
         fail("invalid call: args must be an object")},
        {"cmd a list", k_local_page, Json{{"cmd", values}, {"args", args}, {"halvoFrame", token}},
         fail("invalid call: cmd must be a non-empty text")},
        {"not an object", k_local_page, values, fail("invalid call: expected an object {cmd, args}")},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.page, c.message), c.expected) << c.what;
    // Malformed large texts: cut short, or with a stray byte deep inside the list.
    const std::string text = message("packed|show", token).dump();
    std::string broken = text;
    // A raw control character is not allowed in JSON, neither inside a text nor between values, so
    // the message is malformed wherever its middle happens to fall.
    broken[text.size() / 2] = '\x01';
    // The first text lacks only its closing brace. A reader that acted on cmd and args before
    // reaching the end would run it; instead it is refused as a whole.
    for (const auto& bad : {text.substr(0, text.size() - 1), text.substr(0, text.size() / 2), broken}) {
        EXPECT_EQ(running.backend().send_ipc("main", k_local_page, bad, token).get(),
                  Result<Json>(fail("invalid call: expected an object {cmd, args}")));
    }
}

// Records the order in which its one lane receives calls.
class OrderService final : public Service {
public:
    OrderService() {
        declare({{"note", [this](App&, const ServiceCall& call) -> Result<Json> {
                      std::lock_guard lock(m_mutex);
                      m_seen.push_back(call.args.at("n").get<int>());
                      return Json(nullptr);
                  }}});
    }
    std::string_view name() const override { return "order"; }
    // One fixed name for every operation and argument puts all calls in a single queue, so the
    // recorded order is the order in which the dispatch handed them over.
    std::string lane(std::string_view, const Json&) const override { return "order"; }
    // Returns a copy made under the lock, because the test asks from its own thread.
    std::vector<int> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_seen;
};

// Large calls are read off the UI thread; the calls after one keep their place behind it, to a
// service's lane and to the command table alike, and every refusal reads as for a small call.
TEST(AppIpc, LargeCallsKeepTheirPlaceAmongSmallOnesAndAreRefusedAsSmallOnesAre) {
    auto builder = builder_with_echo();
    auto order = std::make_unique<OrderService>();
    auto* service = order.get();
    builder.service(std::move(order));
    std::mutex commands_mutex;
    // Declared before the running application, like its mutex, and so destroyed after it: the
    // "note" handler refers to both for as long as calls can arrive.
    std::vector<int> commands_seen;
    CommandTable table;
    table.add("echo", [](CommandCall call, IpcReply reply) { reply.resolve(call.args); });
    table.add("note", [&](CommandCall call, IpcReply reply) {
        std::lock_guard lock(commands_mutex);
        commands_seen.push_back(call.args.at("n").get<int>());
        reply.resolve(nullptr);
    });
    builder.commands(std::move(table));
    RunningApp running(std::move(builder), basic_context());
    ASSERT_TRUE(running.running());
    // 204,800 characters, enough to turn an otherwise tiny call into a large one. The handlers
    // here ignore it.
    const std::string filler(200 * 1024, 'x');
    auto message = [&](const char* cmd, int n, bool large) {
        Json args{{"n", n}};
        if (large) args["filler"] = filler;
        return Json{{"cmd", cmd}, {"args", args}}.dump();
    };
    for (const char* cmd : {"order|note", "note"}) {
        std::vector<std::future<Result<Json>>> answers;
        // Calls 0, 7, 14, 21, 28 and 35 are large, each followed by small ones that are quicker to
        // read. The futures are only collected, not waited for, so all 40 calls are under way
        // together and a small one has the chance to overtake.
        for (int n = 0; n < 40; ++n) answers.push_back(running.backend().send_ipc("main", k_local_page, message(cmd, n, n % 7 == 0)));
        // Waiting for every answer also makes sure that every number has been recorded before the
        // lists are compared.
        for (auto& answer : answers) EXPECT_EQ(answer.get(), Result<Json>(Json(nullptr))) << cmd;
    }
    std::vector<int> expected(40);
    std::iota(expected.begin(), expected.end(), 0);
    // If call 1 had passed the large call 0, the list would start 1, 0 and differ from the
    // expected 0 to 39.
    EXPECT_EQ(service->seen(), expected);
    // Read without the lock: each call records its number before it resolves, and all answers are
    // in.
    EXPECT_EQ(commands_seen, expected);

    ASSERT_TRUE(open_print_preview(running));
    const struct {
        const char* webview;
        const char* page;
        const char* cmd;
        Result<Json> expected;
    } refusals[] = {
        {"print-preview", k_local_page, "echo", fail("echo not allowed")},
        {"print-preview", k_local_page, "order|note", fail("order|note not allowed")},
        {"ghost", k_local_page, "echo", fail("the calling webview is unknown")},
        {"main", k_remote_page, "order|note", fail("order|note not allowed")},
    };
    for (const auto& r : refusals) {
        // Each refusal is tried in both sizes against one expected text, so the size of a call
        // cannot change the reason a page is given.
        for (const bool large : {false, true}) {
            EXPECT_EQ(running.backend().send_ipc(r.webview, r.page, message(r.cmd, 1, large)).get(), r.expected)
                << r.webview << " " << r.page << " " << r.cmd << (large ? " large" : " small");
        }
    }
    // A large text that is no call at all: the same clear refusal as a small one.
    EXPECT_EQ(running.backend().send_ipc("main", k_local_page, "{\"cmd\": \"echo\", \"args\": \"" + filler).get(),
              Result<Json>(fail("invalid call: expected an object {cmd, args}")));
}

TEST(AppIpc, OtherWebViewsAndUnknownCallersAreRefused) {
    RunningApp running(builder_with_echo(), basic_context());
    ASSERT_TRUE(open_print_preview(running));
    // Even a local page is refused in a window the table grants nothing to.
    EXPECT_EQ(running.call("print-preview", k_local_page, {{"cmd", "echo"}}), Result<Json>(fail("echo not allowed")));
    // No web view has this label, and the text differs from a permission refusal, so the caller is
    // looked up before the permission table is asked.
    EXPECT_EQ(running.call("ghost", k_local_page, {{"cmd", "echo"}}), Result<Json>(fail("the calling webview is unknown")));
}

TEST(AppEvents, DeliveredToListeningWebViewsAndNativeListeners) {
    RunningApp running(Builder{}, basic_context());
    // Counts the two "thermal-width" events expected before the wait. A latch must not be counted
    // below zero, so the listener has to be removed before that event is emitted again further
    // down.
    std::latch heard(2);
    std::vector<Json> payloads;
    std::mutex mutex;
    const auto id = running.app().listen("thermal-width", [&](const Json& payload) {
        std::lock_guard lock(mutex);
        payloads.push_back(payload);
        heard.count_down();
    });
    // The web view has to subscribe by a call of its own; the native listener above does not
    // subscribe it. The answer to a successful listen is null.
    ASSERT_EQ(running.call("main", k_local_page, {{"cmd", "event|listen"}, {"args", {{"event", "thermal-width"}}}}), Result<Json>(Json()));
    running.app().emit("thermal-width", 58);
    running.app().emit("hide-dashboard", true); // nobody listens for this one
    running.app().emit("thermal-width", 80);
    heard.wait();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(payloads, (std::vector<Json>{58, 80})) << "native listeners hear events in emission order";
    }
    running.app().run_on_ui_and_wait([] {}); // let queued evaluations run
    {
        std::lock_guard lock(running.world->mutex);
        const auto& evaluated = running.world->webviews["main"].evaluated;
        // Two scripts for three emitted events: "hide-dashboard" was not subscribed to, so no
        // script was run for it.
        ASSERT_EQ(evaluated.size(), 2u);
        EXPECT_EQ(evaluated[0], R"(window.dispatchEvent(new CustomEvent("halvo:event",{detail:{"event":"thermal-width","payload":58}}));)");
    }
    // The native listener and the web view are unsubscribed separately, and both counts must then
    // stay at 2 when the event is emitted once more.
    running.app().unlisten(id);
    ASSERT_TRUE(running.call("main", k_local_page, {{"cmd", "event|unlisten"}, {"args", {{"event", "thermal-width"}}}}));
    running.app().emit("thermal-width", 58);
    running.app().run_on_ui_and_wait([] {});
    std::lock_guard lock(running.world->mutex);
    EXPECT_EQ(running.world->webviews["main"].evaluated.size(), 2u);
    EXPECT_EQ(payloads.size(), 2u);
}

TEST(AppEvents, PayloadTextsCannotBreakOutOfTheScript) {
    RunningApp running(Builder{}, basic_context());
    ASSERT_TRUE(running.call("main", k_local_page, {{"cmd", "event|listen"}, {"args", {{"event", "x"}}}}));
    // Pasted in unescaped, the quote and brackets would close the literal and the call, and the
    // rest would run as script. U+2028 is a line separator, and the closing tag could end an
    // inline script.
    running.app().emit("x", "\"});alert(1);//\u2028</script>");
    running.app().run_on_ui_and_wait([] {});
    std::lock_guard lock(running.world->mutex);
    const auto& script = running.world->webviews["main"].evaluated.at(0);
    // The detail is one JSON literal that reads back as the payload; the script is ASCII only.
    const std::string prefix = "window.dispatchEvent(new CustomEvent(\"halvo:event\",{detail:";
    const std::string suffix = "}));";
    // Both ends are checked before the lengths are subtracted below; with a shorter script that
    // subtraction would wrap around to a huge number.
    ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(suffix)) << script;
    // Everything between prefix and suffix has to parse as one value, so a payload that closed its
    // literal early would leave text behind and fail here.
    const auto detail = Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - suffix.size()));
    EXPECT_EQ(detail["payload"], "\"});alert(1);//\u2028</script>");
    // The parameter is unsigned because plain char may be signed: a byte such as 0xE2 would then
    // be negative, count as below 0x80 and pass unnoticed.
    EXPECT_TRUE(std::ranges::all_of(script, [](unsigned char c) { return c < 0x80; }));
}

TEST(AppLifecycle, ClosingTheLastWindowEndsTheLoopNormally) {
    RunningApp running(Builder{}, basic_context());
    running.backend().user_closes_window("main");
    const auto outcome = running.wait_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, 0);
    EXPECT_EQ(outcome->kind, ExitKind::exit);
}

TEST(AppLifecycle, ProcessServiceExitsWithTheCodeAndRestarts) {
    {
        Builder builder;
        builder.service(make_process_service());
        RunningApp running(std::move(builder), basic_context());
        // A code of the wrong type is refused and the application keeps running, as the next call
        // shows by being answered.
        EXPECT_EQ(running.call("main", k_local_page, {{"cmd", "process|exit"}, {"args", {{"code", "x"}}}}),
                  Result<Json>(fail("process|exit: code must be an integer")));
        // The page must still receive its answer although the same call ends the run.
        ASSERT_TRUE(running.call("main", k_local_page, {{"cmd", "process|exit"}, {"args", {{"code", 3}}}}));
        const auto outcome = running.wait_outcome();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, 3);
    }
    {
        Builder builder;
        builder.service(make_process_service());
        RunningApp running(std::move(builder), basic_context());
        ASSERT_TRUE(running.call("main", k_local_page, {{"cmd", "process|restart"}}));
        const auto outcome = running.wait_outcome();
        ASSERT_TRUE(outcome);
        // The kind is what tells the caller of run() to start the application again; an ordinary
        // exit is told apart by it, not by the code.
        EXPECT_EQ(outcome->kind, ExitKind::restart);
    }
}

TEST(AppLifecycle, DeclaredWindowExistsBeforeTheStartupHook) {
    Builder builder;
    // Tells three results apart: empty if the hook found no window, "?" if the window was there
    // but its title could not be read, and otherwise the title.
    std::optional<std::string> seen_title;
    builder.setup([&](App& app) -> Status {
        auto window = app.get_window("main");
        if (window) seen_title = window->title().value_or("?");
        return {};
    });
    auto context = basic_context();
    // create_declared_windows copies this list from the window's configuration into the options of
    // its web view; the last check below looks for it there.
    context.windows[0].cors_exempt = {"https://shop.example.com/sb/*"};
    RunningApp running(std::move(builder), context);
    EXPECT_EQ(seen_title, "Halvo Counter");
    std::lock_guard lock(running.world->mutex);
    const auto& view = running.world->webviews["main"];
    EXPECT_EQ(view.url, "halvo://localhost/index.html");
    EXPECT_TRUE(view.ipc) << "the declared window's own view carries the command channel";
    EXPECT_EQ(view.cors_exempt, std::vector<std::string>{"https://shop.example.com/sb/*"}) << "the declared window's view gets its addresses";
}

TEST(AppLifecycle, FailingWindowCreationIsFatalWithItsText) {
    auto backend_world = std::make_shared<fake::FakeWorld>();
    Builder builder;
    auto backend = std::make_unique<fake::FakeBackend>(backend_world);
    // The world is shared with the backend, so the failure can be set after the backend is made,
    // but it has to be in place before run() creates the declared window.
    backend_world->fail_window_creation = "no display";
    auto built = builder.build(basic_context(), std::move(backend), {});
    ASSERT_TRUE(built);
    auto& application = std::get<std::unique_ptr<BuiltApp>>(*built);
    // Runs the loop on the test's own thread. It returns because the failed window sets the fatal
    // error, on which the loop is told to quit and run() reports the error instead of an outcome.
    const auto outcome = application->run();
    EXPECT_EQ(outcome, Result<RunOutcome>(fail("Failed to setup app: no display")));
}

TEST(AppLifecycle, AServiceCanEndTheProcessBeforeAnyWindow) {
    class EndsAtOnce final : public Service {
    public:
        std::string_view name() const override { return "ends"; }
        // A service can end the start-up here with an exit code. The test expects that code as
        // early_exit and no window in the fake world.
        Result<ServiceStart> initialize(App&) override { return ServiceStart{StartDecision::exit_now, 0}; }
    };
    Builder builder;
    builder.service(std::make_unique<EndsAtOnce>());
    RunningApp running(std::move(builder), basic_context());
    EXPECT_EQ(running.early_exit, 0);
    EXPECT_TRUE(running.world->windows.empty());
}

// Grants a fixed list of operations, some of them named as the shell's own defaults.
class ListedGrants final : public PermissionPolicy {
public:
    ListedGrants(std::vector<Grant> grants, std::vector<Grant> defaults) : m_grants(std::move(grants)), m_defaults(std::move(defaults)) {}
    // Both allow checks say yes to everything, since the build test makes no calls and only the
    // list of grants matters to it.
    bool allows_command(const Caller&, std::string_view) const override { return true; }
    bool allows_operation(const Caller&, std::string_view, std::string_view) const override { return true; }
    // The defaults are part of the list as well; is_shell_default is what lets the build tell them
    // apart and accept them without a service that offers them.
    std::vector<Grant> granted_operations() const override {
        auto all = m_grants;
        all.insert(all.end(), m_defaults.begin(), m_defaults.end());
        return all;
    }
    bool is_shell_default(std::string_view service, std::string_view operation) const override {
        // Service and operation must both match: a default for window|title does not excuse a
        // grant for app|title.
        return std::ranges::any_of(m_defaults, [&](const Grant& g) { return g.service == service && g.operation == operation; });
    }

private:
    std::vector<Grant> m_grants;
    std::vector<Grant> m_defaults;
};

TEST(AppBuild, RefusesAGrantForAnOperationNoServiceOffers) {
    using Grant = PermissionPolicy::Grant;
    const struct {
        std::vector<Grant> grants;
        std::vector<Grant> defaults;
        // Empty means that the build must succeed; otherwise this is the whole error text.
        std::optional<std::string> error;
    } cases[] = {
        {{{"app", "version"}, {"process", "exit"}, {"event", "listen"}}, {}, std::nullopt},
        {{{"app", "version"}}, {{"window", "title"}, {"menu", "new"}}, std::nullopt},
        {{{"process", "spawn"}}, {}, "the permission table grants process|spawn, which no service offers"},
        {{{"sql", "load"}}, {}, "the permission table grants sql|load, which no service offers"}, // no SQL service registered
        {{{"app", "Version"}}, {}, "the permission table grants app|Version, which no service offers"},
        // A shell default does not cover an operation of the same name elsewhere.
        {{{"app", "title"}}, {{"window", "title"}}, "the permission table grants app|title, which no service offers"},
    };
    for (const auto& c : cases) {
        auto context = basic_context();
        context.permissions = std::make_shared<ListedGrants>(c.grants, c.defaults);
        Builder builder;
        builder.service(make_process_service());
        auto built = builder.build(std::move(context), std::make_unique<fake::FakeBackend>(), {});
        if (c.error) {
            // An unexpected success is turned into the text "built", so the comparison fails with
            // a readable message and error() is never asked of a successful result.
            EXPECT_EQ(built ? std::string("built") : built.error(), *c.error);
        } else {
            // The streamed text is evaluated only when the check fails, so error() is read only
            // when there is one.
            EXPECT_TRUE(built) << built.error();
        }
    }
}

TEST(AppThreads, OwnThreadsAreJoinedAtTheEndAndTheirUiWaitsFailInsteadOfHanging) {
    RunningApp running(Builder{}, basic_context());
    std::promise<void> exiting;
    auto exiting_future = exiting.get_future().share();
    std::atomic<int> finished{0};
    // Written by the second thread without a lock and read only after the run has returned; the
    // join in the teardown puts the write before the read.
    std::string answer;
    ASSERT_TRUE(running.app().spawn_thread([&] { ++finished; }));
    ASSERT_TRUE(running.app().spawn_thread([&] {
        // Holds this thread back until exit has been requested, so that its question to the window
        // comes while the run is ending.
        exiting_future.wait();
        // The loop is ending: a wait for the UI thread must give up, not hang the join.
        auto window = running.app().get_window("main");
        auto title = window ? window->title() : Result<std::string>(fail("no window"));
        // Either result is accepted: the title if the question still got its turn, the error if
        // the teardown dropped or refused it. What counts is that the wait ends, because the
        // teardown joins this thread.
        answer = title ? *title : title.error();
        ++finished;
    }));
    // Block the UI thread until the exit is queued, so the second thread's wait meets a closing loop.
    running.app().queue_on_ui([&] {
        running.app().exit(0);
        exiting.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    ASSERT_TRUE(running.wait_outcome());
    EXPECT_EQ(finished.load(), 2) << "both threads ended before the run returned";
    EXPECT_FALSE(answer.empty());
    // The teardown has closed the thread list, so spawn_thread refuses at once; a thread started
    // now would have nobody left to join it.
    EXPECT_FALSE(running.app().spawn_thread([] {})) << "no thread starts after the end";
}

TEST(AppThreads, DelayedTasksRunOnTheUiThreadWhenDueUnlessCancelledAndNeverAfterTheEnd) {
    RunningApp running(Builder{}, basic_context());
    std::mutex mutex;
    std::condition_variable ran_one;
    std::vector<std::string> ran;
    auto task = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            // A task that runs on the wrong thread records a different text, so the comparison of
            // names below also checks the thread.
            ran.push_back(running.app().on_ui_thread() ? name : name + " off the UI thread");
            ran_one.notify_all();
        };
    };
    // Its use count shows how many task closures are still alive: 1 for this variable and 1 for
    // each of the two tasks below, hence 3.
    const auto held = std::make_shared<int>(0);
    // An hour is far longer than the test takes, so these two tasks can leave the queue only by
    // being cancelled or by the end of the run.
    const auto cancelled = running.app().queue_on_ui_after(std::chrono::hours(1), [held, run = task("cancelled")] { run(); });
    const auto waiting = running.app().queue_on_ui_after(std::chrono::hours(1), [held, run = task("waiting at the end")] { run(); });
    EXPECT_EQ(held.use_count(), 3);
    EXPECT_TRUE(running.app().cancel_queued(cancelled));
    EXPECT_EQ(held.use_count(), 2) << "a cancelled task's captures are freed at once";
    // Cancelling twice is harmless, and the second answer is false because the task is already
    // gone.
    EXPECT_FALSE(running.app().cancel_queued(cancelled));

    // Queued first but due last, 40 ms against 1 ms, so the expected order shows that the due time
    // decides and not the order of queueing.
    const auto late = running.app().queue_on_ui_after(std::chrono::milliseconds(40), task("late"));
    (void)running.app().queue_on_ui_after(std::chrono::milliseconds(1), task("early"));
    {
        std::unique_lock lock(mutex);
        // The condition is tested before waiting, so tasks that have already run are not missed.
        // The 30 seconds only keep a failure from hanging the test; the comparison below then
        // reports what is missing.
        ran_one.wait_for(lock, std::chrono::seconds(30), [&] { return ran.size() >= 2; });
        EXPECT_EQ(ran, (std::vector<std::string>{"early", "late"}));
    }
    EXPECT_FALSE(running.app().cancel_queued(late)) << "it has run";

    running.app().exit(0);
    ASSERT_TRUE(running.wait_outcome());
    // The teardown swaps the delayed tasks out and clears them, which destroys the waiting closure
    // and leaves only this test's own reference.
    EXPECT_EQ(held.use_count(), 1) << "a task still waiting at the end is dropped";
    EXPECT_FALSE(running.app().cancel_queued(waiting));
    // Once the queue is closed no task is accepted, and the returned 0 says so in place of an id.
    EXPECT_EQ(running.app().queue_on_ui_after(std::chrono::milliseconds(0), task("after the end")), 0U);
    std::lock_guard lock(mutex);
    // Only "early" and "late" ever ran; the cancelled, the waiting and the refused task left no
    // entry.
    EXPECT_EQ(ran.size(), 2U);
}

TEST(AppWindows, HandlesReachTheUiThreadAndFailOnceClosed) {
    RunningApp running(Builder{}, basic_context());
    auto window = running.app().get_window("main");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->inner_size(), Result<PhysicalSize>(PhysicalSize{1100, 750}));
    ASSERT_TRUE(window->minimize());
    EXPECT_EQ(window->is_minimized(), Result<bool>(true));

    WebViewOptions pane;
    pane.label = "backoffice-pane";
    pane.url = k_remote_page;
    pane.position = {248, 0};
    // 248 + 852 = 1100, so the pane fills the window's width to the right of a strip 248 wide,
    // over the full height of 750.
    pane.size = {852, 750};
    auto child = window->add_child_webview(pane);
    ASSERT_TRUE(child);
    EXPECT_FALSE(window->add_child_webview(pane)) << "labels are unique";
    // Far left of the window: the right edge lies at -16000 + 852 = -15148. Negative positions
    // must pass through unchanged, as the check at the end confirms.
    ASSERT_TRUE((*child)->set_position({-16000, 0}));
    ASSERT_TRUE((*child)->hide());
    EXPECT_EQ((*child)->url(), Result<std::string>(k_remote_page));
    ASSERT_TRUE((*child)->close());
    EXPECT_FALSE(running.app().get_webview("backoffice-pane")) << "a closed pane's label is forgotten at once";
    // The handle outlives the web view it names. Using it after the close gives an error with the
    // label instead of reaching the backend.
    EXPECT_EQ((*child)->show(), Status(fail("webview backoffice-pane is closed")));
    std::lock_guard lock(running.world->mutex);
    EXPECT_EQ(running.world->webviews["backoffice-pane"].position, (LogicalPosition{-16000, 0}));
    // The fake world keeps its entry after the close. The pane is still hidden there, so the
    // show() that failed above had no effect.
    EXPECT_FALSE(running.world->webviews["backoffice-pane"].visible);
}

} // namespace
} // namespace halvo::platform
