#pragma once
// The application context: everything the shell knows about itself, built once at start-up from
// compiled-in values and read-only afterwards.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/assets.h"
#include "platform/caller.h"
#include "platform/result.h"

namespace halvo::platform {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string package_description;
    std::vector<std::string> icons;
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string content; // a path of the compiled-in files, e.g. "index.html"
    LogicalSize inner_size;
    std::optional<LogicalSize> min_inner_size;
    std::optional<LogicalSize> max_inner_size;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    // Addresses (WebKit's URL patterns) whose answers the page reads without the CORS check, so
    // without a preflight request before each new address (see WebViewSpec::cors_exempt).
    std::vector<std::string> cors_exempt;
};

struct UpdateSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string windows_install_mode;
};

// A certificate the web views accept for one host, and for that host only.
struct TrustedCertificate {
    std::string host;
    std::string pem;
};

struct AppContext {
    Identity identity;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    std::shared_ptr<const AssetTable> assets;
    std::shared_ptr<const PermissionPolicy> permissions;
    UpdateSettings updater;
    std::optional<TrustedCertificate> trusted_certificate;
};

// The custom scheme of the compiled-in files and its one host.
inline constexpr std::string_view k_local_scheme = "halvo";
inline constexpr std::string_view k_local_origin = "halvo://localhost";

// Address of a compiled-in file under the local origin ("index.html" -> "halvo://localhost/index.html").
std::string local_url(std::string_view content_path);

} // namespace halvo::platform
