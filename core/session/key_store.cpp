#include "core/session/key_store.hpp"

#include "base/base64.hpp"
#include "core/session/os_keychain.hpp"
#include "base/utf8.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qv::session {
namespace {

std::mutex profile_lock;
std::string current_profile;

// Overwrites a text that held a seed before its memory is given back.
struct ScrubbedText {
    std::string text;
    ~ScrubbedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::string os_error_text(int error_number) {
    return std::system_category().message(error_number) + " (os error " +
           std::to_string(error_number) + ")";
}

std::string stored_form(const protocol::DeviceKey& key) {
    return base::encode_base64(key.seed());
}

bool is_kept_in_account(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

enum class FileState { missing, read };

struct KeyFileContent {
    FileState state;
    ScrubbedText content;
};

// Reads the key file whole. Only a file that does not exist counts as missing; any other
// failure is reported, so that a file which exists but cannot be read is never overwritten.
Result<KeyFileContent> read_key_file(const std::string& path) {
    KeyFileContent result{FileState::read, {}};
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            result.state = FileState::missing;
            return result;
        }
        return fail(Error("read device key file", os_error_text(errno)));
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return fail(Error("read device key file", os_error_text(errno)));
    }
    if (!S_ISREG(status.st_mode)) {
        return fail(Error("read device key file", "not a regular file"));
    }
    // A stored seed is 44 characters; anything far larger is not a key file, and is not
    // read into memory whole.
    constexpr std::size_t size_limit = 64 * 1024;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            OPENSSL_cleanse(buffer, sizeof buffer);
            return fail(Error("read device key file", os_error_text(errno)));
        }
        if (got == 0) {
            break;
        }
        result.content.text.append(buffer, static_cast<std::size_t>(got));
        if (result.content.text.size() > size_limit) {
            OPENSSL_cleanse(buffer, sizeof buffer);
            return fail(Error("read device key file", "the file is too large for a key file"));
        }
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (!base::is_valid_utf8(result.content.text)) {
        return fail(Error("read device key file", "the file is not UTF-8 text"));
    }
    return result;
}

// Folder part of a path, for the temporary file beside it and for syncing the rename.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

enum class Replace { never, blank_file };

// Moves `from` to `to` only when `to` does not exist; errno is EEXIST when it does. File
// systems without the no-replace rename get the same effect from a hard link.
bool place_without_replacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    if (::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

enum class WriteOutcome { written, someone_else_was_first };

// Writes the stored form through a private temporary file beside the target: created with
// mode 0600 before any byte is in it, synced, then renamed into place, so that the key file
// is never seen half-written or readable by others. A missing target is only created, never
// replaced, so that a key another process stored meanwhile is not lost.
Result<WriteOutcome> write_key_file(const std::string& path, std::string_view text,
                                    Replace replace) {
    std::string temporary = folder_of(path) + "/.device-key-XXXXXX";
    const FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) {
        return fail(Error("write device key file"));
    }
    auto give_up = [&]() -> Result<WriteOutcome> {
        ::unlink(temporary.c_str());
        return fail(Error("write device key file"));
    };
    // mkostemp already gives 0600 less the umask; the mode is made exactly 0600 before any
    // byte is written. Not being able to set it is not a reason to fail the load.
    (void)::fchmod(file.get(), S_IRUSR | S_IWUSR);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = ::write(file.get(), text.data() + written, text.size() - written);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return give_up();
        }
        written += static_cast<std::size_t>(put);
    }
    if (::fsync(file.get()) != 0) {
        return give_up();
    }
    if (replace == Replace::blank_file) {
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            return give_up();
        }
    } else if (!place_without_replacing(temporary, path)) {
        const int error_number = errno;
        ::unlink(temporary.c_str());
        if (error_number == EEXIST) {
            return WriteOutcome::someone_else_was_first;
        }
        return fail(Error("write device key file"));
    }
    const FileDescriptor folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
        ::fsync(folder.get());
    }
    return WriteOutcome::written;
}

Result<protocol::DeviceKey> load_from_key_file(const std::string& path) {
    // Two rounds at most: the second only when another process created the file between
    // our read and our write, in which case its key is the one to use.
    for (int round = 0; round < 2; ++round) {
        auto file = read_key_file(path);
        if (!file) {
            return fail(file.error());
        }
        const std::string_view stored = base::trim_white_space(file->content.text);
        if (file->state == FileState::read && !stored.empty()) {
            return decode_device_seed(stored);
        }
        const protocol::DeviceKey key = protocol::generate_device_key();
        const ScrubbedText text{stored_form(key)};
        const auto outcome = write_key_file(
            path, text.text, file->state == FileState::missing ? Replace::never : Replace::blank_file);
        if (!outcome) {
            return fail(outcome.error());
        }
        if (*outcome == WriteOutcome::written) {
            return key;
        }
    }
    return fail(Error("write device key file"));
}

Result<protocol::DeviceKey> load_from_keychain(const std::string& account) {
    auto entry = KeychainEntry::open(application_identifier, account);
    if (!entry) {
        return fail(Error("open OS keychain entry"));
    }
    auto secret = entry->read_secret();
    if (!secret) {
        return fail(Error("read device key from OS keychain"));
    }
    if (*secret) {
        const ScrubbedText stored{std::move(**secret)};
        return decode_device_seed(stored.text);
    }
    const protocol::DeviceKey key = protocol::generate_device_key();
    const ScrubbedText text{stored_form(key)};
    if (!entry->store_secret(text.text)) {
        return fail(Error("store device key in OS keychain"));
    }
    return key;
}

} // namespace

void set_key_profile(std::string profile) {
    std::lock_guard lock(profile_lock);
    current_profile = std::move(profile);
}

std::string key_profile() {
    std::lock_guard lock(profile_lock);
    return current_profile;
}

std::string key_account_name(std::string_view profile) {
    std::string kept;
    for (const char c : profile) {
        if (kept.size() == 64) {
            break;
        }
        if (is_kept_in_account(c)) {
            kept += c;
        }
    }
    return kept.empty() ? "device-key" : "device-key-" + kept;
}

Result<protocol::DeviceKey> decode_device_seed(std::string_view text) {
    auto bytes = base::decode_base64(base::trim_white_space(text), base::Base64Alphabet::standard,
                                     base::Base64Padding::required);
    if (!bytes) {
        return fail(Error("decode stored device seed"));
    }
    struct Scrub {
        std::vector<std::uint8_t>& bytes;
        ~Scrub() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } scrub{*bytes};
    if (bytes->size() != protocol::device_key_seed_size) {
        return fail(Error("stored device seed is not 32 bytes"));
    }
    return protocol::device_key_from_seed(
        std::span<const std::uint8_t, protocol::device_key_seed_size>(bytes->data(),
                                                                      bytes->size()));
}

Result<protocol::DeviceKey> load_device_key() {
    const std::string profile = key_profile();
    const char* key_file = std::getenv("QAVO_KEY_FILE");
    if (key_file != nullptr && *key_file != '\0' && base::is_valid_utf8(key_file)) {
        std::string path = key_file;
        if (!profile.empty()) {
            path += "." + key_account_name(profile);
        }
        return load_from_key_file(path);
    }
    return load_from_keychain(key_account_name(profile));
}

} // namespace qv::session
