#include "desktop/bridge_discovery.hpp"

#include "base/atomic_file.hpp"
#include "base/os_error.hpp"
#include "base/private_folders.hpp"
#include "protocol/json_writer.hpp"


namespace qv::desktop {

std::string discovery_text(std::int64_t pid, std::uint16_t port, std::string_view token,
                           std::string_view version) {
    namespace json = protocol::json;
    std::string out = "{\"pid\":";
    json::write_signed(out, pid);
    out += ",\"port\":";
    json::write_unsigned(out, port);
    out += ",\"token\":";
    json::write_string(out, token);
    out += ",\"version\":";
    json::write_string(out, version);
    out += '}';
    return out;
}

Result<std::filesystem::path> write_discovery_file(const std::filesystem::path& folder,
                                                   std::string_view text) {
    if (auto created = base::create_private_folders(folder); !created)
        return fail("creating " + folder.string() + ": " +
                    base::os_error_text(created.error().os_error_number(),
                                        base::OsErrorForm::words_only));
    auto target = folder / std::string(discovery_file_name);
    // Created 0600 before any byte of the token is in it, so no other user ever sees it
    // readable, and renamed over an old file so that file's looser mode never carries over.
    base::AtomicWriteOptions options;
    options.mode = 0600;
    auto written = base::write_file_atomically(target, text, options);
    if (!written)
        return fail("replacing " + target.string() + ": " +
                    base::os_error_text(written.error().os_error_number(),
                                        base::OsErrorForm::words_only));
    return target;
}

} // namespace qv::desktop
