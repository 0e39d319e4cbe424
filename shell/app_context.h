#pragma once
// The counter's application context: identity, the one declared window, the content security
// policy, the permission table, the compiled-in UI files and the update settings. Built once at
// start-up from compiled-in values; nothing of it is read from disk.
#include <span>
#include <string>
#include <string_view>

#include "platform/context.h"

namespace halvo::shell {

// The host settings the context is built from (the compiled-in ones in a real build).
struct HostSettings {
    std::string back_office_origin;
    std::string backend_project_url;
    std::string update_feed_url;
    std::string update_pubkey;
    std::string dev_tls_certificate_pem;
};

inline constexpr std::string_view k_main_label = "main";
inline constexpr std::string_view k_main_title = "Halvo Counter";
// Where the back-office site carries the backend (Auth and REST) for the counter page: the
// page's BACKEND_PROXY_URL (ui/data/backoffice.ts) ends in the same path.
inline constexpr std::string_view k_backend_proxy_path = "/sb";
inline constexpr std::string_view k_identifier = "com.tavrinos.desktop";
inline constexpr std::string_view k_product_name = "Halvo";
inline constexpr std::string_view k_version = "0.3.23";

HostSettings compiled_host_settings();

platform::Identity identity();
platform::WindowConfig main_window_config();

// "default-src 'self'; img-src …; connect-src …" in the fixed directive order.
platform::Result<std::string> content_security_policy(const HostSettings& settings);

platform::Result<platform::UpdateSettings> update_settings(const HostSettings& settings);

platform::Result<platform::AppContext> build_app_context(const HostSettings& settings, std::span<const platform::EmbeddedFile> ui_files);

} // namespace halvo::shell
