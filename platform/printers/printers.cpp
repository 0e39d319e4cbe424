/*
 * Asks CUPS for its print queues and turns the answers into values that own their text. Listing
 * walks all destinations the server gives; checking one printer refuses impossible names first,
 * then fetches that queue and hands its options, or nullopt, to a decision that itself talks to no
 * server. The service offers the listing to callers as JSON.
 */
#include "platform/printers/printers.h"

#include <algorithm>

#include <cups/cups.h>

namespace halvo::platform::printers {
namespace {

// Copies the options into owned strings, so the map stays usable after cupsFreeDests has released
// `dest`. Entries without a name or a value are skipped, and for a repeated name the last value
// wins.
std::map<std::string, std::string> options_of(const cups_dest_t& dest) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < dest.num_options; ++i) {
        if (dest.options[i].name && dest.options[i].value) out[dest.options[i].name] = dest.options[i].value;
    }
    return out;
}

std::string with_name(std::string_view reason, const std::string& name) { return std::string(reason) + ": " + name; }

class PrintersService final : public Service {
public:
    PrintersService() {
        declare({
            {"list",
             [](App&, const ServiceCall&) -> Result<Json> {
                 auto printers = list_printers();
                 // The error text is passed on, so a caller can tell a failed listing from an
                 // empty array, which means no printers.
                 if (!printers) return fail(printers.error());
                 Json out = Json::array();
                 for (const auto& printer : *printers) {
                     out.push_back({{"name", printer.name}, {"description", printer.description}, {"default", printer.is_default}});
                 }
                 return out;
             }},
        });
    }
    std::string_view name() const override { return "printers"; }
};

} // namespace

Result<std::vector<Printer>> list_printers() {
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    // No destinations with an error from the server: the server cannot be reached. An empty list
    // from a server that answered is simply no printers.
    if (count == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
        return fail(std::string("the print server did not answer: ") + cupsLastErrorString());
    }
    std::vector<Printer> out;
    for (int i = 0; i < count; ++i) {
        const cups_dest_t& dest = dests[i];
        if (!dest.name || dest.instance) continue; // instances are the same queue with other options
        const auto options = options_of(dest);
        const auto info = options.find("printer-info");
        out.push_back(
            {dest.name, info != options.end() && !info->second.empty() ? info->second : std::string(dest.name), dest.is_default != 0});
    }
    cupsFreeDests(count, dests);
    std::ranges::sort(out, {}, &Printer::name);
    return out;
}

// The order of the tests decides the reason: a printer in state "5" that also refuses jobs is
// reported as stopped. An attribute that is absent does not count against the printer, so an empty
// map is ready while nullopt is missing.
Status printer_ready(const std::string& name, const std::optional<std::map<std::string, std::string>>& attributes) {
    if (!attributes) return fail(with_name(k_printer_missing, name));
    const auto state = attributes->find("printer-state");
    if (state != attributes->end() && state->second == "5") return fail(with_name(k_printer_stopped, name));
    const auto accepting = attributes->find("printer-is-accepting-jobs");
    if (accepting != attributes->end() && accepting->second != "true") return fail(with_name(k_printer_not_accepting, name));
    return {};
}

Status check_printer(const std::string& name) {
    // A name such as "a/b" is answered as missing without asking the server.
    if (!is_printer_name(name)) return fail(with_name(k_printer_missing, name));
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), nullptr);
    if (!dest) return printer_ready(name, std::nullopt);
    const auto attributes = options_of(*dest);
    cupsFreeDests(1, dest);
    return printer_ready(name, attributes);
}

bool is_printer_name(std::string_view name) {
    if (name.empty() || name.size() > 127) return false;
    return std::ranges::all_of(name, [](char c) {
        // Compared unsigned so that UTF-8 names pass: 0xC3, the first byte of "é", is negative as
        // a signed char and would fail the > 0x20 test. The limit of 127 above counts bytes, not
        // characters.
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u != 0x7f && c != '/' && c != '#' && c != '"' && c != '\'' && c != '\\';
    });
}

std::unique_ptr<Service> make_printers_service() { return std::make_unique<PrintersService>(); }

} // namespace halvo::platform::printers
