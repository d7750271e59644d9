// One secret entry of the desktop's keychain (the freedesktop Secret Service through
// libsecret), found by service and account. Every call blocks on D-Bus: run them on the
// blocking pool, never on the runtime or GTK thread.
#pragma once

#include "base/error.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::session {

class KeychainEntry {
public:
    // Connects to the keychain service and names the entry; nothing is read yet. Fails
    // with the keychain's own message when no keychain service can be reached.
    [[nodiscard]] static Result<KeychainEntry> open(std::string_view service,
                                                    std::string_view account);

    KeychainEntry(KeychainEntry&&) noexcept;
    KeychainEntry& operator=(KeychainEntry&&) noexcept;
    ~KeychainEntry();

    // The entry's secret bytes, or nothing when there is no such entry; other failures
    // (a locked keychain, a broken connection) give the keychain's message.
    [[nodiscard]] Result<std::optional<std::string>> read_secret() const;

    // Creates the entry in the default collection, or replaces its secret.
    [[nodiscard]] Result<void> store_secret(std::string_view secret) const;

private:
    struct Connection;
    explicit KeychainEntry(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
};

} // namespace qv::session
