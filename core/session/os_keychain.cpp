/*
 * Stores and looks up one secret through libsecret's blocking calls. Opening an entry makes a
 * Connection that owns the service handle and the two identifying strings; reading and storing
 * both build a fresh attribute table from those strings, so they name the same item. Failures come
 * back as results carrying the library's message, and the GError behind them is freed on the way.
 */
#include "core/session/os_keychain.hpp"

#include <libsecret/secret.h>

namespace qv::session {
namespace {

// Entries are found by their attributes alone, so an entry made by another Secret Service
// client with the same service and account is found too.
const SecretSchema device_key_schema = {
    "com.qvrozaz.DeviceKey",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. The text
// is copied first because the message belongs to the error; a null error gives the fallback text.
std::string take_message(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message
                                                                     : "unknown keychain error";
    if (error != nullptr) {
        g_error_free(error);
    }
    return text;
}

struct AttributesDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesDeleter>;

} // namespace

struct KeychainEntry::Connection {
    SecretService* service_handle = nullptr;
    std::string service;
    std::string account;

    ~Connection() {
        // The handle is still null when opening failed, and g_object_unref must not be given a
        // null pointer.
        if (service_handle != nullptr) {
            g_object_unref(service_handle);
        }
    }

    // The hash table points into this connection's strings, which outlive it.
    Attributes attributes() const {
        // A table made without destroy functions neither copies nor frees its keys and values, so
        // the strings must stay unchanged while it is in use.
        GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("username"),
                            const_cast<char*>(account.c_str()));
        return Attributes(table);
    }
};

KeychainEntry::KeychainEntry(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
// Defaulted here, where Connection is complete, because unique_ptr needs the full type to delete
// one. A moved-from entry holds no connection, so it must not be read or stored through.
KeychainEntry::KeychainEntry(KeychainEntry&&) noexcept = default;
KeychainEntry& KeychainEntry::operator=(KeychainEntry&&) noexcept = default;
KeychainEntry::~KeychainEntry() = default;

Result<KeychainEntry> KeychainEntry::open(std::string_view service, std::string_view account) {
    auto connection = std::make_unique<Connection>();
    connection->service = std::string(service);
    connection->account = std::string(account);
    GError* error = nullptr;
    // Opening the transfer session here means a missing or broken keychain service shows
    // up as a failure to open rather than later as a failure to read.
    connection->service_handle = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr,
                                                         &error);
    if (connection->service_handle == nullptr) {
        return fail(take_message(error));
    }
    if (error != nullptr) {
        g_error_free(error);
    }
    return KeychainEntry(std::move(connection));
}

Result<std::optional<std::string>> KeychainEntry::read_secret() const {
    GError* error = nullptr;
    const Attributes attributes = connection_->attributes();
    SecretValue* value = secret_service_lookup_sync(connection_->service_handle,
                                                    &device_key_schema, attributes.get(),
                                                    nullptr, &error);
    // A null value alone also stands for a missing entry, so the error is checked first to keep
    // failures apart from absence.
    if (error != nullptr) {
        if (value != nullptr) {
            secret_value_unref(value);
        }
        return fail(take_message(error));
    }
    if (value == nullptr) {
        return std::optional<std::string>();
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copied by length, so zero bytes inside the secret survive, and copied before the unref
    // because the bytes belong to the value.
    std::optional<std::string> secret(std::in_place, bytes != nullptr ? bytes : "",
                                      bytes != nullptr ? length : 0);
    secret_value_unref(value);
    return secret;
}

Result<void> KeychainEntry::store_secret(std::string_view secret) const {
    const std::string label = "QV Rozaz device key (" + connection_->account + ")";
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          "text/plain");
    GError* error = nullptr;
    const Attributes attributes = connection_->attributes();
    const gboolean stored = secret_service_store_sync(
        connection_->service_handle, &device_key_schema, attributes.get(),
        SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
    // The store call is synchronous, so this reference can go as soon as it returns, on success
    // and failure alike.
    secret_value_unref(value);
    if (!stored || error != nullptr) {
        return fail(take_message(error));
    }
    return {};
}

} // namespace qv::session
