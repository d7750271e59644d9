#include "core/tools/transfer.hpp"

#include "base/base64.hpp"
#include "base/os_error.hpp"
#include "base/system.hpp"
#include "base/utf8.hpp"
#include "core/tools/file_io.hpp"
#include "core/tools/on_pool.hpp"
#include "core/tools/rooted_open.hpp"
#include "core/tools/tool_arguments.hpp"

#include <boost/asio/this_coro.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace qv::tools {
namespace {

namespace system = base::system;
using base::UniqueFd;

constexpr std::string_view not_a_file_text = "not a file";
constexpr std::string_view changed_while_read_text = "the file changed while it was being read";
constexpr std::string_view not_base64_text = "a part is not base64";
constexpr std::string_view part_too_large_text = "a part is at most 1 MB";
constexpr std::string_view damaged_part_text = "a part arrived damaged; send it again";
constexpr std::string_view name_a_file_text = "name a file";
// Nobody reads the answer of a dropped call; the text only tells a log what happened.
constexpr std::string_view dropped_call_text = "stopped by the user";

// One part of a file, as bytes_get answers it.
struct ReadPart {
    std::uint64_t at = 0;
    std::uint64_t size = 0;
    std::string data; // base64
    std::string sum;
    bool last = false;
};

// Reads the part at `offset` and encodes it. Anything but a regular file is refused before it
// is opened (opening a device may act on it, a FIFO would wait for a writer) and again on the
// open descriptor, so a file swapped in between cannot slip through.
Result<ReadPart> read_part(const ToolPath& path, std::uint64_t offset) {
    auto before = stat_tool_path(path, true);
    if (!before) return fail(before.error());
    if (!S_ISREG(before->st_mode)) return fail(std::string(not_a_file_text));
    auto fd = open_tool_path(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return fail(fd.error());
    auto status = system::fstat(fd->get());
    if (!status) return fail(status.error());
    if (!S_ISREG(status->st_mode)) return fail(std::string(not_a_file_text));

    ReadPart part;
    part.at = status->st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(status->st_mtim.tv_sec) : 0;
    part.size = static_cast<std::uint64_t>(status->st_size);
    if (offset > part.size) return fail(std::string(changed_while_read_text));

    std::string bytes(transfer_part_bytes, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::pread(fd->get(), bytes.data() + filled, bytes.size() - filled,
                                    static_cast<off_t>(offset + filled));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(base::os_error(errno));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    part.sum = sha256_hex(bytes);
    part.data = base::encode_base64(bytes);
    part.last = offset + filled >= part.size;
    return part;
}

// The part's bytes when "data" is standard padded base64 of at most a part's size whose
// SHA-256 is exactly `sum`.
Result<std::vector<std::uint8_t>> checked_part(const std::string& data,
                                               const std::optional<std::string>& sum) {
    auto bytes = base::decode_base64(data);
    if (!bytes) return fail(std::string(not_base64_text));
    if (bytes->size() > transfer_part_bytes) return fail(std::string(part_too_large_text));
    const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!sum || *sum != sha256_hex(view)) return fail(std::string(damaged_part_text));
    return bytes;
}

// OpenSSL sets itself up on the first thread that uses it and leaves per-thread state there;
// that is done here on the calling task's thread rather than on a pool thread, whose state is
// never released.
void prepare_hashing() {
    static const bool prepared = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
    (void)prepared;
}

enum class PartKind { first, later };

// Writes one checked part into the staging file beside `target`; the answer without "path".
// The staging file is only ever reached by its name in the target's opened folder, never
// through a link: the first part deletes a leftover and creates the file exclusively, and
// later parts open it without following a link at its name.
Result<nlohmann::json> write_part(const ToolPath& target, PartKind kind, std::uint64_t offset,
                                  const std::vector<std::uint8_t>& bytes, bool last) {
    auto folder = open_tool_parent(target, kind == PartKind::first ? base::MissingFolders::create
                                                                   : base::MissingFolders::fail);
    if (!folder) {
        if (kind == PartKind::later) return fail(std::string(staging_open_error_text));
        return fail(folder.error());
    }
    const int at = folder->folder.get();
    const std::string staging = staging_name(folder->name);

    UniqueFd fd;
    if (kind == PartKind::first) {
        (void)system::unlink_at(at, staging.c_str());
        auto created = system::open_at(at, staging.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (!created) return fail(created.error());
        fd = std::move(*created);
    } else {
        // O_NONBLOCK: a FIFO planted under the staging name fails at once instead of waiting.
        auto opened = system::open_at(at, staging.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!opened) return fail(std::string(staging_open_error_text));
        auto kind_of = system::fstat(opened->get());
        if (!kind_of || !S_ISREG(kind_of->st_mode)) return fail(std::string(staging_open_error_text));
        fd = std::move(*opened);
    }

    auto status = system::fstat(fd.get());
    if (!status) return fail(status.error());
    const auto length = static_cast<std::uint64_t>(status->st_size);
    if (offset > length) return nlohmann::json{{"next", length}};

    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto written = system::write_all_at(fd.get(), view, static_cast<off_t>(offset)); !written)
        return fail(written.error());
    if (auto synced = system::fsync(fd.get()); !synced) return fail(synced.error());
    const std::uint64_t next = offset + bytes.size();
    if (!last) return nlohmann::json{{"next", next}};

    // The target gets the mode of a file written anew, whatever happened to the staging file.
    (void)system::fchmod(fd.get(), new_file_mode());
    if (auto renamed = system::rename_at(at, staging.c_str(), at, folder->name.c_str()); !renamed)
        return fail(renamed.error());
    // The rename itself on disk too; a folder opened as a bare path cannot be synced, and
    // the part is already safe in the file either way.
    (void)system::fsync(at);
    return nlohmann::json{{"written", next}};
}

} // namespace

std::string staging_name(std::string_view file_name) {
    return "." + base::to_valid_utf8(file_name) + ".qvpart";
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 0x0F]);
    }
    return hex;
}

boost::asio::awaitable<ToolOutcome> bytes_get(ToolContext context, nlohmann::json arguments,
                                              ToolCallOptions options) {
    auto path = arg_str(arguments, "path");
    if (!path) co_return fail(path.error());
    auto resolved = resolve_tool_path(context.root, *path, options, PathUse::read);
    if (!resolved) co_return fail(resolved.error());
    const std::uint64_t offset = arg_u64(arguments, "offset").value_or(0);
    prepare_hashing();

    // Reading, hashing and encoding a part run on the blocking pool, off the session's thread.
    auto read = [target = *resolved, offset] { return read_part(target, offset); };
    auto part = co_await on_pool(std::move(read));
    if (!part) co_return fail(part.error());
    co_return nlohmann::json{{"at", part->at},     {"data", std::move(part->data)},
                             {"last", part->last}, {"offset", offset},
                             {"size", part->size}, {"sum", std::move(part->sum)}};
}

boost::asio::awaitable<ToolOutcome> bytes_put(ToolContext context, nlohmann::json arguments,
                                              ToolCallOptions options) {
    auto path = arg_str(arguments, "path");
    if (!path) co_return fail(path.error());
    auto resolved = resolve_tool_path(context.root, *path, options, PathUse::write);
    if (!resolved) co_return fail(resolved.error());
    const std::uint64_t offset = arg_u64(arguments, "offset").value_or(0);
    auto data = arg_str(arguments, "data");
    if (!data) co_return fail(data.error());
    const bool last = arg_bool(arguments, "last");
    prepare_hashing();

    // Decoding and hashing run on the blocking pool; a bad part never reaches the owner.
    auto check = [data = std::move(*data), sum = arg_optional_str(arguments, "sum")] {
        return checked_part(data, sum);
    };
    auto bytes = co_await on_pool(std::move(check));
    if (!bytes) co_return fail(bytes.error());
    if (resolved->path().filename().empty()) co_return fail(std::string(name_a_file_text));

    const PartKind kind = offset == 0 ? PartKind::first : PartKind::later;
    if (kind == PartKind::first) {
        const std::uint64_t shown = arg_u64(arguments, "size").value_or(bytes->size());
        auto allowed = co_await ask_consent(context.consent, "fs_write",
                                            "write " + *path + " (" + std::to_string(shown) +
                                                " bytes, from the cloud)");
        if (!allowed) co_return fail(allowed.error());
        if (call_was_dropped(co_await boost::asio::this_coro::cancellation_state))
            co_return fail(std::string(dropped_call_text));
    }

    auto write = [target = *resolved, kind, offset, bytes = std::move(*bytes), last] {
        return write_part(target, kind, offset, bytes, last);
    };
    auto answer = co_await on_pool(std::move(write));
    if (!answer) co_return fail(answer.error());
    if (answer->contains("written")) (*answer)["path"] = *path;
    co_return std::move(*answer);
}

} // namespace qv::tools
