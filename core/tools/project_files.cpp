#include "core/tools/project_files.hpp"

#include "base/beneath.hpp"
#include "base/os_error.hpp"
#include "base/system.hpp"
#include "base/utf8.hpp"
#include "core/tools/device_root.hpp"
#include "core/tools/file_io.hpp"
#include "core/tools/project_folders.hpp"
#include "core/tools/rooted_open.hpp"
#include "core/tools/text_encoding.hpp"
#include "core/tools/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

namespace qv::tools {

namespace {

std::unexpected<Error> not_inside() { return fail(std::string(not_inside_folder_text)); }

// Names a listing leaves out, folders and files alike.
constexpr std::array<std::string_view, 6> unlisted_names = {
    ".git", ".venv", "target", ".DS_Store", "__pycache__", "node_modules"};

bool is_unlisted(std::string_view name) {
    return std::find(unlisted_names.begin(), unlisted_names.end(), name) != unlisted_names.end();
}

// Folders a search does not enter: hidden ones and the usual build and dependency folders.
bool is_passed_over_in_search(std::string_view name) {
    return name.starts_with('.') || is_skipped_dir_name(name) || name == "vendor";
}

std::vector<std::string_view> split_at_slashes(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
        parts.push_back(text.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// The open project folder and the path below it that `rel` names.
struct Resolved {
    std::filesystem::path root;
    std::string below; // "" for the folder itself
};

Result<Resolved> resolve_below(std::string_view folder, std::string_view rel) {
    auto root = check_project_folder(folder);
    if (!root) return fail(root.error());
    if (rel.find('\0') != std::string_view::npos || rel.starts_with('/')) return not_inside();
    for (auto part : split_at_slashes(rel)) {
        if (part == "..") return not_inside();
    }
    if (rel.empty()) return Resolved{*root, ""};
    auto canonical = canonicalize_plain(*root / std::string(rel));
    if (!canonical) return fail(canonical.error());
    auto below = path_below(canonical->native(), root->native());
    if (!below) return not_inside();
    return Resolved{std::move(*root), std::move(*below)};
}

// Opens what `resolved` names beneath its project folder; a link swapped in since the check
// that leads out is refused as any other way out is.
Result<base::UniqueFd> open_resolved(const Resolved& resolved, int flags) {
    auto root = base::RootFolder::open(resolved.root);
    if (!root) return fail(root.error());
    auto opened = base::open_beneath(*root, resolved.below, flags | O_NOFOLLOW);
    if (!opened && opened.error().os_error_number() == EXDEV) return not_inside();
    return opened;
}

// The entry's own type as a folder or not; a type that cannot be read is not a folder.
enum class OwnType { folder, other, unreadable };

OwnType own_type(int folder_fd, const dirent& entry) {
    if (entry.d_type == DT_DIR) return OwnType::folder;
    if (entry.d_type != DT_UNKNOWN) return OwnType::other;
    struct stat info {};
    if (::fstatat(folder_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return OwnType::unreadable;
    return S_ISDIR(info.st_mode) ? OwnType::folder : OwnType::other;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using OpenDir = std::unique_ptr<DIR, DirCloser>;

// Takes over `fd`.
Result<OpenDir> open_dir(base::UniqueFd fd) {
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return fail(base::os_error(errno));
    (void)fd.release();
    return OpenDir(dir);
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Listing order: folders first, then the lower-case name byte by byte, then the order read.
struct ListedEntry {
    bool is_dir;
    std::string key;
    std::uint64_t position;
    std::string name;
};

bool listed_before(const ListedEntry& a, const ListedEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    if (const int order = a.key.compare(b.key); order != 0) return order < 0;
    return a.position < b.position;
}

// The C.UTF-8 character rules, whatever locale the program runs in.
locale_t unicode_ctype() {
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

bool is_cased(char32_t c, locale_t locale) {
    const auto wide = static_cast<wint_t>(c);
    return ::towlower_l(wide, locale) != wide || ::towupper_l(wide, locale) != wide;
}

} // namespace

std::string lower_case_for_sorting(std::string_view name) {
    const locale_t locale = unicode_ctype();
    std::string lower;
    lower.reserve(name.size());
    bool after_cased = false;
    for (std::size_t at = 0; at < name.size();) {
        const auto character = base::code_point_at(name, at);
        const std::size_t next = at + character.length;
        if (!character.valid) {
            lower.append(name.substr(at, character.length));
            after_cased = false;
        } else if (character.code_point == U'\u0130') {
            // The one unconditional mapping to more than one character: i and a combining dot.
            lower += "i\xCC\x87";
            after_cased = true;
        } else if (character.code_point == U'\u03A3') {
            // Capital sigma ends a word as final sigma: after a cased letter, before none.
            bool before_cased = false;
            if (next < name.size()) {
                const auto following = base::code_point_at(name, next);
                before_cased = following.valid && locale && is_cased(following.code_point, locale);
            }
            base::append_utf8(lower, after_cased && !before_cased ? U'\u03C2' : U'\u03C3');
            after_cased = true;
        } else {
            char32_t mapped = character.code_point;
            if (locale) {
                mapped = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(mapped), locale));
            } else if (mapped >= U'A' && mapped <= U'Z') {
                mapped += U'a' - U'A'; // a system without the C.UTF-8 rules still orders ASCII names
            }
            base::append_utf8(lower, mapped);
            after_cased = locale && is_cased(character.code_point, locale);
        }
        at = next;
    }
    return lower;
}

Result<std::filesystem::path> resolve_in_project_folder(std::string_view folder, std::string_view rel) {
    auto resolved = resolve_below(folder, rel);
    if (!resolved) return fail(resolved.error());
    if (resolved->below.empty()) return std::move(resolved->root);
    return resolved->root / resolved->below;
}

Result<std::vector<FolderEntry>> list_folder(std::string_view folder, std::string_view rel) {
    auto resolved = resolve_below(folder, rel);
    if (!resolved) return fail(resolved.error());
    auto fd = open_resolved(*resolved, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(fd.error());
    const int folder_fd = fd->get();
    auto dir = open_dir(std::move(*fd));
    if (!dir) return fail(dir.error());

    // Only the first entries in listing order are kept, in a heap whose top is the last of
    // them, so a folder of a million entries costs no more than a small one.
    std::vector<ListedEntry> kept;
    kept.reserve(listing_limit);
    std::uint64_t position = 0;
    errno = 0;
    while (const dirent* entry = ::readdir(dir->get())) {
        if (is_dot_or_dot_dot(entry->d_name) || is_unlisted(entry->d_name)) continue;
        ListedEntry listed;
        listed.is_dir = own_type(folder_fd, *entry) == OwnType::folder;
        listed.name = base::to_valid_utf8(entry->d_name);
        listed.key = lower_case_for_sorting(listed.name);
        listed.position = position++;
        if (kept.size() < listing_limit) {
            kept.push_back(std::move(listed));
            std::push_heap(kept.begin(), kept.end(), listed_before);
        } else if (listed_before(listed, kept.front())) {
            std::pop_heap(kept.begin(), kept.end(), listed_before);
            kept.back() = std::move(listed);
            std::push_heap(kept.begin(), kept.end(), listed_before);
        }
    }
    std::sort_heap(kept.begin(), kept.end(), listed_before);
    std::vector<FolderEntry> entries;
    entries.reserve(kept.size());
    for (auto& listed : kept) entries.push_back({std::move(listed.name), listed.is_dir});
    return entries;
}

Result<std::string> read_folder_text(std::string_view folder, std::string_view rel) {
    auto resolved = resolve_below(folder, rel);
    if (!resolved) return fail(resolved.error());
    // Never waits on a FIFO; what is not a regular file is refused before a byte is read.
    auto fd = open_resolved(*resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return fail(fd.error());
    auto status = base::system::fstat(fd->get());
    if (!status) return fail(status.error());
    auto too_large = [](std::uint64_t size) {
        return fail("the file is " + std::to_string(size / 1024) + " KB; the panel opens files up to " +
                    std::to_string(panel_text_limit / 1024) + " KB");
    };
    const auto size = static_cast<std::uint64_t>(status->st_size);
    if (size > panel_text_limit) return too_large(size);
    if (S_ISDIR(status->st_mode)) return fail(base::os_error(EISDIR));
    if (!S_ISREG(status->st_mode)) return fail(std::string(not_regular_file_text));

    // One byte past the limit tells a file that grew since its size was read (or that reports
    // no size at all, as /proc files do).
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            if (bytes.size() > panel_text_limit) break;
            bytes.resize(std::min<std::size_t>(bytes.size() * 2 + 4096, panel_text_limit + 1));
        }
        auto got = base::system::read(fd->get(), bytes.data() + filled, bytes.size() - filled);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        filled += *got;
    }
    if (filled > panel_text_limit) {
        auto now = base::system::fstat(fd->get());
        return too_large(now ? std::max<std::uint64_t>(now->st_size, filled) : filled);
    }
    bytes.resize(filled);
    if (!base::is_valid_utf8(bytes)) return fail("not a text file");
    return bytes;
}

Result<std::vector<std::string>> find_in_folder(std::string_view folder, std::string_view rel,
                                                const FindLimits& limits) {
    auto root_path = check_project_folder(folder);
    if (!root_path) return fail(root_path.error());

    std::string_view trimmed = rel;
    while (trimmed.starts_with("./")) trimmed.remove_prefix(2);
    std::string name(trimmed);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.find('\0') != std::string::npos) return not_inside();
    std::vector<std::string> parts;
    for (auto part : split_at_slashes(name)) {
        if (part == "..") return not_inside();
        if (!part.empty() && part != ".") parts.emplace_back(part);
    }
    if (parts.empty()) return not_inside();

    auto root = base::RootFolder::open(*root_path);
    if (!root) return fail(root.error());

    // A direct hit, looked up beneath the folder: a name that leads out of it, absolute or
    // through a link, is searched for like any other.
    if (auto status = base::stat_beneath(*root, name, true); status && S_ISREG(status->st_mode)) {
        return std::vector<std::string>{name};
    }

    struct Pending {
        std::string below; // "" for the project folder
        std::size_t depth;
    };
    std::vector<Pending> stack{{"", 0}};
    std::vector<std::string> hits;
    std::size_t seen = 0;
    while (!stack.empty()) {
        Pending current = std::move(stack.back());
        stack.pop_back();
        auto fd = current.below.empty()
                      ? base::system::open_at(root->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                      : base::open_beneath(*root, current.below, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!fd) continue; // gone, swapped for a link, or unreadable: passed over
        const int folder_fd = fd->get();
        auto dir = open_dir(std::move(*fd));
        if (!dir) continue;
        while (const dirent* entry = ::readdir(dir->get())) {
            if (is_dot_or_dot_dot(entry->d_name)) continue;
            if (++seen > limits.entries || hits.size() >= limits.hits) return hits;
            const std::string_view entry_name = entry->d_name;
            const std::string below =
                current.below.empty() ? std::string(entry_name) : current.below + "/" + std::string(entry_name);
            if (own_type(folder_fd, *entry) == OwnType::folder) {
                if (current.depth >= limits.depth || is_passed_over_in_search(entry_name)) continue;
                stack.push_back({below, current.depth + 1});
                continue;
            }
            if (entry_name != parts.back()) continue;
            const auto components = split_at_slashes(below);
            if (components.size() < parts.size()) continue;
            bool ends_with_parts = true;
            std::string shown;
            for (std::size_t i = 0; i < components.size(); ++i) {
                std::string component = base::to_valid_utf8(components[i]);
                const std::size_t from_end = components.size() - i;
                if (from_end <= parts.size() && component != parts[parts.size() - from_end]) {
                    ends_with_parts = false;
                    break;
                }
                if (!shown.empty()) shown += '/';
                shown += component;
            }
            if (ends_with_parts) hits.push_back(std::move(shown));
        }
    }
    std::sort(hits.begin(), hits.end());
    return hits;
}

Result<void> undo_file_change(std::string_view folder, std::string_view rel,
                              const std::optional<std::string>& old, std::string_view new_text,
                              bool edit, bool all) {
    auto root = check_project_folder(folder);
    if (!root) return fail(root.error());
    const std::filesystem::path target = *root / std::string(rel);
    auto cannot_read = [&target](const Error& error) {
        return fail("cannot read " + base::to_valid_utf8(target.native()) + ": " + error.message());
    };
    if (rel.find('\0') != std::string_view::npos) return not_inside();

    // The file, links resolved, must lie in the folder: the undo writes only there. It is then
    // read and written beneath the folder by its resolved path.
    auto canonical = canonicalize_plain(target);
    if (!canonical) return cannot_read(canonical.error());
    auto below = path_below(canonical->native(), root->native());
    if (!below) return not_inside();
    auto path = resolve_tool_path(*root, *below, ToolCallOptions{}, PathUse::write);
    if (!path || !path->restricted()) return not_inside();

    auto bytes = read_whole_regular_file(*path);
    if (!bytes) return cannot_read(bytes.error());
    auto decoded = decode_text_file(std::move(*bytes));
    if (!decoded) return fail(decoded.error());
    std::string& text = decoded->text;

    if (!edit) {
        if (text != new_text) return fail(std::string(changed_since_text));
        if (old) return replace_file_contents(*path, encode_as_read(*old, decoded->encoding));
        auto entry = open_tool_parent(*path, base::MissingFolders::fail);
        if (!entry) return fail(entry.error());
        return base::system::unlink_at(entry->folder.get(), entry->name.c_str());
    }

    if (new_text.empty() || text.find(new_text) == std::string::npos) {
        return fail(std::string(changed_since_text));
    }
    const std::string_view replacement = old ? std::string_view(*old) : std::string_view();
    std::string restored;
    restored.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(new_text); at != std::string::npos; at = text.find(new_text, from)) {
        restored.append(text, from, at - from);
        restored += replacement;
        from = at + new_text.size();
        if (!all) break;
    }
    restored.append(text, from);
    return replace_file_contents(*path, encode_as_read(restored, decoded->encoding));
}

} // namespace qv::tools
