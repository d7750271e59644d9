#include "desktop/bridge_discovery.hpp"

#include "protocol/json_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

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
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail("creating " + folder.string() + ": " + error.message());
    auto target = folder / std::string(discovery_file_name);
    std::string pattern = (folder / ".bridge.json.XXXXXX").string();
    // mkstemp creates the file 0600 with O_EXCL, so no other user ever sees it readable.
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fail("creating a file in " + folder.string() + ": " + std::strerror(errno));
    auto give_up = [&](const std::string& what) {
        int saved = errno;
        ::close(fd);
        ::unlink(pattern.c_str());
        return fail(what + ": " + std::strerror(saved));
    };
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up("writing " + pattern);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0600) != 0) return give_up("protecting " + pattern);
    if (::fsync(fd) != 0) return give_up("syncing " + pattern);
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(pattern.c_str());
        return fail("closing " + pattern + ": " + std::strerror(saved));
    }
    if (::rename(pattern.c_str(), target.c_str()) != 0) {
        int saved = errno;
        ::unlink(pattern.c_str());
        return fail("replacing " + target.string() + ": " + std::strerror(saved));
    }
    return target;
}

} // namespace qv::desktop
