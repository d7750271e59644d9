/*
 * Answers WebKit's requests for the embedded front end and holds the view to that one origin. The
 * scheme is registered on a web context before a view loads from it; from then on each request is
 * looked up by path and finished with the asset's bytes and headers, or with an error. Navigation
 * is judged separately, by signal handlers connected to the view. They share is_own_page with the
 * page's message handler, so one test decides both where the view may go and who may call the
 * shell.
 */
#include "desktop/window/page_scheme.hpp"

#include "desktop/app_context.hpp"
#include "desktop/assets.hpp"
#include "desktop/window/gobject.hpp"

#include <libsoup/soup.h>

#include <string>

namespace qv::desktop::window {

namespace {

// Both paths finish the request exactly once; one left unfinished would keep the page waiting for
// that resource. A null path is looked up as the empty string.
void answer_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto answer = answer_request(path ? path : "");
    if (!answer) {
        OwnedError error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                             "the page is missing from this build"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    // The unpacked bytes move into a GBytes, which frees them when WebKit is done reading.
    auto* body = new std::string(std::move(answer->bytes));
    auto size = static_cast<gint64>(body->size());
    // The GBytes points into the string's own buffer without copying, so the string lives on the
    // heap and must not change afterwards. The free function gets the string object, not its
    // characters, and deletes it whole.
    auto bytes = Ref<GBytes, BytesRefs>::adopt(g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        body));
    auto stream = Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response =
        Ref<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_content_type(response.get(), answer->content_type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // With headers of its own the response takes its type from them; the text files are UTF-8.
    std::string type = answer->content_type;
    // For example, "text/html" becomes "text/html; charset=utf-8", while "image/png" stays as it
    // is.
    if (type.starts_with("text/")) type += "; charset=utf-8";
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                content_security_policy().c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// TRUE tells WebKit the decision was made here; FALSE leaves other kinds, such as response checks,
// to its default handling. A navigation without an address is refused.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* target = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(target);
        if (uri && is_own_page(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    // Refused whatever the target, even a page of our own.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        return FALSE;
    }
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

} // namespace

void register_page_scheme(WebKitWebContext* context) {
    std::string scheme(page_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer_scheme_request,
                                           nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

bool is_own_page(std::string_view uri) {
    std::string prefix = std::string(page_origin) + "/";
    return uri.starts_with(prefix) || uri == page_origin;
}

// Connect before the first load, as create_main_window does, so that load is judged too.
void guard_navigation(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
}

} // namespace qv::desktop::window
