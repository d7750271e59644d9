/*
 * Helpers for moving file content in parts: decoding base64 text to bytes, reading and writing
 * through descriptors, hashing a whole file, and making a finished file durable under its name.
 * Failures come back as message texts in FileResult, mostly the system's own wording. The
 * descriptor functions retry calls interrupted by a signal and carry on after short reads or
 * writes.
 */
#include "desktop/file_parts.hpp"

#include "base/base64.hpp"
#include "base/atomic_file.hpp"
#include "base/os_error.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::desktop {

std::string system_error_text(int error_number) { return base::os_error_text(error_number); }

namespace {

// Plain ASCII ranges keep the answer independent of the locale; "=" is left out because
// decode_part counts padding separately.
bool is_standard_symbol(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
}

// Expects a byte that is_standard_symbol accepts; any other would come out as 63.
unsigned symbol_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : 63;
}

// The byte is given as a decimal number, so "-" at the third place reads "Invalid symbol 45,
// offset 2."
std::string invalid_symbol(std::string_view kind, unsigned char byte, std::size_t offset) {
    return std::string(kind) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) +
           ".";
}

} // namespace

// The checks run in a fixed order, foreign symbol, symbol count, padding, then unused bits, and
// the first that fails gives the message.
FileResult<std::vector<std::uint8_t>> decode_part(std::string_view text) {
    // A good part, the usual case, is decoded in one pass. The page's parts come with their own
    // messages for each way a text can be wrong, so a part the decoder refuses is looked at
    // again here to name its fault. Both accept the same texts: padded standard base64 with
    // the unused bits zero.
    if (auto bytes = base::decode_base64(text)) return std::move(*bytes);
    std::size_t symbols = 0;
    while (symbols < text.size() && is_standard_symbol(static_cast<unsigned char>(text[symbols])))
        ++symbols;
    if (symbols < text.size() && text[symbols] != '=')
        return std::unexpected(
            invalid_symbol("Invalid symbol", static_cast<unsigned char>(text[symbols]), symbols));
    // Only "=" may follow the first "="; anything else is a symbol where none may stand.
    for (std::size_t i = symbols; i < text.size(); ++i) {
        // The fault is reported at the first "=", not at the symbol after it: "QQ=A" gives byte
        // 61, offset 2.
        if (text[i] != '=')
            return std::unexpected(invalid_symbol("Invalid symbol", '=', symbols));
    }
    const std::size_t padding = text.size() - symbols;
    // One symbol beyond whole groups of four carries six bits, too few for a byte, so no padding
    // could complete it; "QQQQQ" gives length 5.
    if (symbols % 4 == 1) return std::unexpected("Invalid input length: " + std::to_string(symbols));
    const std::size_t wanted_padding = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
    if (padding != wanted_padding) return std::unexpected(std::string("Invalid padding"));
    if (symbols % 4 != 0) {
        // The low bits of the last symbol that fill no byte must be zero.
        const unsigned char last = static_cast<unsigned char>(text[symbols - 1]);
        // Two symbols hold 12 bits for one byte, leaving 4 unused; three hold 18 for two bytes,
        // leaving 2. In "QR==" the R is 17, and 17 & 0x0F is 1, so it is refused as byte 82,
        // offset 1.
        const unsigned unused_mask = symbols % 4 == 2 ? 0x0F : 0x03;
        if ((symbol_value(last) & unused_mask) != 0)
            return std::unexpected(invalid_symbol("Invalid last symbol", last, symbols - 1));
    }
    auto bytes = base::decode_base64(text);
    if (!bytes) return std::unexpected(bytes.error().message());
    return std::move(*bytes);
}

// The close-on-exec flag is added to every open, so programs started later do not inherit the
// descriptor. The mode matters only when the flags create a file. download_begin reads errno after
// a failure to recognise EEXIST, so work added on that path must leave errno alone.
FileResult<OwnedFd> open_file(const std::filesystem::path& path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(system_error_text(errno));
    return OwnedFd(fd);
}

// Write may take fewer bytes than offered, so the loop goes on from where it stopped. After an
// error, the bytes already written stay in the file.
FileResult<void> write_all(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, at, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        at += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

FileResult<std::uint64_t> file_size(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(system_error_text(errno));
    return static_cast<std::uint64_t>(status.st_size);
}

// Returns fewer bytes than asked when the file ends first: offset 8, length 4 in a 10-byte file
// gives 2. The seek moves the descriptor's own position, so calls on one descriptor must not
// overlap.
FileResult<std::string> read_range(int fd, std::uint64_t offset, std::uint64_t length) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
        // Beyond what a file offset can hold, and so past any end.
        return std::string();
    }
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(system_error_text(errno));
    std::string bytes;
    // The whole requested length is allocated before reading, so the caller's length decides the
    // memory used.
    bytes.resize(static_cast<std::size_t>(length));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

// The size is counted from the bytes hashed rather than asked of the file system, so size and
// digest describe the same content even if the file grows meanwhile.
FileResult<FileDigest> file_digest(const std::filesystem::path& path) {
    auto file = open_file(path, O_RDONLY);
    if (!file) return std::unexpected(file.error());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                     &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(std::string("SHA-256 is not available"));
    char block[8192];
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(file->get(), block, sizeof block);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), block, static_cast<std::size_t>(got));
        total += static_cast<std::uint64_t>(got);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    FileDigest result;
    result.size = total;
    for (unsigned i = 0; i < length; ++i) {
        // High half first, so the byte 0xA3 becomes "a3"; SHA-256's 32 bytes give 64 characters.
        result.digest += hex[digest[i] >> 4];
        result.digest += hex[digest[i] & 0x0F];
    }
    return result;
}

// A new name is an entry in its folder, which needs its own sync to survive a power loss. This is
// best effort: a folder that cannot be opened is passed over silently. A bare file name has an
// empty parent, meaning the current folder.
void sync_parent_folder(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    if (parent.empty()) parent = ".";
    auto folder = open_file(parent, O_RDONLY | O_DIRECTORY);
    if (folder) base::sync_folder(folder->get());
}

// Content is synced before the rename, so that after a crash the final name does not stand for
// data that never reached the disk. Unlike claim_name in downloads.cpp, this rename replaces an
// existing file. Both paths must be on one file system, and on failure the staging file is left
// for the caller.
FileResult<void> sync_and_rename(const std::filesystem::path& staging,
                                 const std::filesystem::path& final_path) {
    {
        auto file = open_file(staging, O_RDONLY);
        if (!file) return std::unexpected(file.error());
        if (::fsync(file->get()) != 0) return std::unexpected(system_error_text(errno));
    }
    if (::rename(staging.c_str(), final_path.c_str()) != 0)
        return std::unexpected(system_error_text(errno));
    sync_parent_folder(final_path);
    return {};
}

} // namespace qv::desktop
