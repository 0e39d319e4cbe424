#pragma once
// Common vocabulary of the desktop webview shell: JSON values, fallible results and geometry.
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace halvo::platform {

// Ordered: objects keep their key order (a row of the SQL bridge keeps its column order).
using Json = nlohmann::ordered_json;

// Every fallible operation of the shell reports its failure as a plain text: the texts travel
// unchanged to the counter UI, which shows or stores them verbatim.
template <typename T>
using Result = std::expected<T, std::string>;

// An answer already written as JSON text: a service that writes a large answer straight to text
// on its worker spares the shell a value tree it would only turn into text again.
struct JsonText {
    std::string text;
    bool operator==(const JsonText&) const = default;
};

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

struct LogicalPosition {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPosition&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct LogicalBounds {
    LogicalPosition position;
    LogicalSize size;
    bool operator==(const LogicalBounds&) const = default;
};

struct Rgba {
    std::uint8_t red = 255;
    std::uint8_t green = 255;
    std::uint8_t blue = 255;
    std::uint8_t alpha = 255;
    bool operator==(const Rgba&) const = default;
};

} // namespace halvo::platform
