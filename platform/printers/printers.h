#pragma once
// The machine's printers as the print server (CUPS) lists them, and the state of one printer read
// just before a job goes to it. The server is the one the CUPS client finds (CUPS_SERVER, the
// client configuration, or the local scheduler).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/result.h"

namespace halvo::platform::printers {

struct Printer {
    std::string name;        // the queue name, which a print job names
    std::string description; // "printer-info", or the name when the server gives none
    bool is_default = false;
    bool operator==(const Printer&) const = default;
};

// Why a printer cannot take a job now. The texts begin with a fixed word the counter reads
// ("printer-missing", "printer-stopped", "printer-not-accepting") and end with the printer's name.
inline constexpr std::string_view k_printer_missing = "printer-missing";
inline constexpr std::string_view k_printer_stopped = "printer-stopped";
inline constexpr std::string_view k_printer_not_accepting = "printer-not-accepting";

// The printers the server lists, sorted by name.
Result<std::vector<Printer>> list_printers();

// Whether `name` can take a job now, from the server's answer for it: none (the server does not
// know it), or its attributes ("printer-state": "5" is stopped; "printer-is-accepting-jobs").
Status printer_ready(const std::string& name, const std::optional<std::map<std::string, std::string>>& attributes);

// Reads the printer's state from the server, then `printer_ready`.
Status check_printer(const std::string& name);

// Whether `name` can be a queue name: 1 to 127 printable characters, no space, "/", "#" or quote.
bool is_printer_name(std::string_view name);

// The "printers" service: "printers|list" {} -> [{name, description, default}].
std::unique_ptr<Service> make_printers_service();

} // namespace halvo::platform::printers
