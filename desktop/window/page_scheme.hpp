// The page's own scheme ("qavo://app/…"): the embedded front end served with its content types
// and content security policy, and the policy that keeps the webview on it.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace qv::desktop::window {

// Registers the scheme on `context` as secure (a stable origin where crypto.subtle and the
// clipboard work) and CORS-enabled.
void register_page_scheme(WebKitWebContext* context);

// Whether `uri` is a page of our own scheme and origin.
bool is_own_page(std::string_view uri);

// Keeps the webview on our own scheme: navigations elsewhere and new windows are refused
// (links reach the system browser through the page's open_url command).
void guard_navigation(WebKitWebView* view);

} // namespace qv::desktop::window
