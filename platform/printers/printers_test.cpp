// Reading a printer's state as the print server gives it (the server itself is met in the
// counter's print-server test).
#include "platform/printers/printers.h"

#include <gtest/gtest.h>

namespace halvo::platform::printers {
namespace {

using Attributes = std::map<std::string, std::string>;

TEST(PrinterReady, MissingStoppedAndRefusingPrintersAreNamedInTheReason) {
    // Each row is an answer the server might give, passed straight to printer_ready, so no print
    // server is needed. The two rows with state "5" fix the order of the tests: stopped is
    // reported whether or not the queue also refuses jobs.
    const struct {
        std::optional<Attributes> attributes;
        std::optional<std::string> error; // none: ready
    } cases[] = {
        {Attributes{{"printer-state", "3"}, {"printer-is-accepting-jobs", "true"}}, std::nullopt},
        {Attributes{{"printer-state", "4"}, {"printer-is-accepting-jobs", "true"}}, std::nullopt}, // busy with another job
        {Attributes{}, std::nullopt},                                                              // nothing said: try
        {std::nullopt, "printer-missing: Till 1"},
        {Attributes{{"printer-state", "5"}, {"printer-is-accepting-jobs", "true"}}, "printer-stopped: Till 1"},
        {Attributes{{"printer-state", "5"}, {"printer-is-accepting-jobs", "false"}}, "printer-stopped: Till 1"},
        {Attributes{{"printer-state", "3"}, {"printer-is-accepting-jobs", "false"}}, "printer-not-accepting: Till 1"},
    };
    for (const auto& c : cases) {
        const auto ready = printer_ready("Till 1", c.attributes);
        if (c.error) {
            // A printer wrongly found ready shows up as the text "ready" in the mismatch; error()
            // may only be read when there is an error.
            EXPECT_EQ(ready ? std::string("ready") : ready.error(), *c.error);
        } else {
            EXPECT_TRUE(ready) << ready.error();
        }
    }
}

TEST(PrinterName, OnlyWhatAQueueCanBeCalled) {
    for (const char* good : {"Receipts", "EPSON_TM-T20", "till-58mm", "a"}) EXPECT_TRUE(is_printer_name(good)) << good;
    // The 128 letters are one more than the longest name allowed. The last text is built with its
    // length, 5, because without it the string would end at the nul byte and become "nul", a good
    // name.
    for (const std::string& bad : {std::string(), std::string("two words"), std::string("a/b"), std::string("a#b"),
                                   std::string("tab\there"), std::string("quote\"d"), std::string(128, 'x'), std::string("nul\0x", 5)}) {
        EXPECT_FALSE(is_printer_name(bad)) << bad;
    }
}

} // namespace
} // namespace halvo::platform::printers
