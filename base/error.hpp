// Errors as values. A fallible function returns Result<T>; the error carries the text that
// the user, the server or a log line will read, and optionally what was being done when it
// happened ("connecting to the browser: connection refused").
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qv {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}
    Error(std::string context, std::string text)
        : context_(std::move(context)), text_(std::move(text)) {}

    // A failed system call: its text, and the number the system gave, so that a caller can
    // tell a missing file from a refused one without parsing the text (base/os_error.hpp
    // builds these).
    static Error from_os(int os_error_number, std::string text) {
        Error error(std::move(text));
        error.os_error_number_ = os_error_number;
        return error;
    }

    // The text without its context, exactly as the system words this failure.
    const std::string& text() const { return text_; }
    const std::string& context() const { return context_; }
    // The errno value of the system call that failed, or 0 when the failure is not the
    // system's.
    int os_error_number() const { return os_error_number_; }

    // The text as reported: "context: text", or the bare text when there is no context.
    std::string message() const { return context_.empty() ? text_ : context_ + ": " + text_; }

    // A copy of this error with more context in front of what it already has.
    [[nodiscard]] Error with_context(const std::string& outer) const {
        Error wider(context_.empty() ? outer : outer + ": " + context_, text_);
        wider.os_error_number_ = os_error_number_;
        return wider;
    }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string context_;
    std::string text_;
    int os_error_number_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("unknown tool: " + name);`
inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

} // namespace qv
