#include "core/tools/walk.hpp"

#include "core/tools/ignore_rules.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace qv::tools {
namespace {

// An ignore file larger than this is not read; no real one comes near it.
constexpr std::size_t ignore_file_limit = 16 << 20;

constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// The bytes of a regular file named `name` under the folder `folder_fd`; nothing when there is
// none, it is something else (a link, a FIFO) or it cannot be read.
std::optional<std::string> read_small_file(int folder_fd, const char* name) {
    const int fd = ::openat(folder_fd, name, read_flags);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) <= ignore_file_limit) {
        std::string content(static_cast<std::size_t>(info.st_size), '\0');
        std::size_t have = 0;
        while (have < content.size()) {
            const ssize_t got = ::read(fd, content.data() + have, content.size() - have);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            have += static_cast<std::size_t>(got);
        }
        content.resize(have);
        bytes = std::move(content);
    }
    ::close(fd);
    return bytes;
}

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::file;
    if (S_ISDIR(mode)) return EntryKind::folder;
    if (S_ISLNK(mode)) return EntryKind::symlink;
    return EntryKind::other;
}

struct Child {
    std::string name;
    unsigned char type;
};

// The ignore files of one folder, highest precedence first, and where paths relative to the
// folder begin in an absolute path.
struct IgnoreLevel {
    std::size_t prefix;
    std::vector<IgnoreRules> files;
};

class Walker {
  public:
    Walker(const WalkSettings& settings, const std::function<WalkStep(const WalkEntry&)>& visit)
        : settings_(settings), visit_(visit) {}

    // The start already open as `start_fd` (borrowed); `start` names it in texts and leads to
    // the ignore files of the folders above it.
    void run(int start_fd, const std::string& start) {
        if (start_fd < 0) return;
        struct stat info {};
        if (::fstat(start_fd, &info) != 0) return;
        const EntryKind kind = kind_of_mode(info.st_mode);
        if (!visit({start_fd, "", {}, kind, 0})) return;
        if (kind != EntryKind::folder || settings_.max_depth == 0) return;
        const int fd = ::fcntl(start_fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return;
        absolute_ = start;
        while (absolute_.size() > 1 && absolute_.back() == '/')
            absolute_.pop_back();
        load_ancestors();
        walk_folder(fd, 0);
    }

  private:
    bool visit(const WalkEntry& entry) {
        if (visit_(entry) == WalkStep::stop) stopped_ = true;
        return !stopped_;
    }

    static std::size_t prefix_of(const std::string& folder) {
        return folder == "/" ? 1 : folder.size() + 1;
    }

    // The ignore files of every folder above the start, from "/" down.
    void load_ancestors() {
        if (absolute_.empty() || absolute_.front() != '/') return;
        std::vector<std::string> folders;
        for (std::size_t slash = absolute_.rfind('/'); slash != std::string::npos;
             slash = slash == 0 ? std::string::npos : absolute_.rfind('/', slash - 1))
            folders.push_back(slash == 0 ? std::string("/") : absolute_.substr(0, slash));
        std::reverse(folders.begin(), folders.end());
        for (const auto& folder : folders) {
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) continue;
            load_rules(fd, prefix_of(folder));
            ::close(fd);
        }
    }

    // Pushes the folder's ignore files (a level of each kind, possibly empty); pop_rules undoes it.
    void load_rules(int fd, std::size_t prefix) {
        IgnoreLevel level{prefix, {}};
        // ".ignore" is this walk's own file and outranks ".gitignore" in the same folder.
        for (const char* name : {".ignore", ".gitignore"}) {
            if (auto bytes = read_small_file(fd, name)) {
                auto rules = IgnoreRules::compile(*bytes);
                if (!rules.empty()) level.files.push_back(std::move(rules));
            }
        }
        levels_.push_back(std::move(level));
        IgnoreLevel exclude{prefix, {}};
        if (auto bytes = read_small_file(fd, ".git/info/exclude")) {
            auto rules = IgnoreRules::compile(*bytes);
            if (!rules.empty()) exclude.files.push_back(std::move(rules));
        }
        excludes_.push_back(std::move(exclude));
    }

    void pop_rules() {
        levels_.pop_back();
        excludes_.pop_back();
    }

    // Deeper folders' files outrank shallower ones, and every ".gitignore" or ".ignore"
    // outranks the repositories' exclude files; within a file the last matching line decides.
    bool ignored(EntryIs kind) const {
        for (const auto* stack : {&levels_, &excludes_}) {
            for (auto level = stack->rbegin(); level != stack->rend(); ++level) {
                if (level->files.empty()) continue;
                const std::string_view path = std::string_view(absolute_).substr(level->prefix);
                for (const auto& rules : level->files) {
                    switch (rules.match(path, kind)) {
                    case IgnoreVerdict::ignored: return true;
                    case IgnoreVerdict::kept: return false;
                    case IgnoreVerdict::none: break;
                    }
                }
            }
        }
        return false;
    }

    // Reads the folder open as `fd` (which it takes over) at `depth` and visits its entries.
    void walk_folder(int fd, std::size_t depth) {
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return;
        }
        std::vector<Child> children;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            children.push_back({std::string(name), entry->d_type});
        }
        std::sort(children.begin(), children.end(),
                  [](const Child& a, const Child& b) { return a.name < b.name; });
        load_rules(fd, prefix_of(absolute_));
        walk_children(fd, depth, children);
        pop_rules();
        ::closedir(dir);
    }

    void walk_children(int fd, std::size_t depth, const std::vector<Child>& children) {
        const std::size_t child_depth = depth + 1;
        const bool search = settings_.profile == WalkProfile::search;
        const std::size_t absolute_length = absolute_.size();
        const std::size_t relative_length = relative_.size();
        for (const auto& child : children) {
            if (search && child.name.front() == '.') continue;
            if (!search && child.name == ".git") continue;
            EntryKind kind = EntryKind::other;
            switch (child.type) {
            case DT_REG: kind = EntryKind::file; break;
            case DT_DIR: kind = EntryKind::folder; break;
            case DT_LNK: kind = EntryKind::symlink; break;
            case DT_UNKNOWN: {
                struct stat info {};
                if (::fstatat(fd, child.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
                kind = kind_of_mode(info.st_mode);
                break;
            }
            default: break;
            }
            const bool folder = kind == EntryKind::folder;
            if (search && folder && is_skipped_dir_name(child.name)) continue;

            if (absolute_.back() != '/') absolute_ += '/';
            absolute_ += child.name;
            if (!relative_.empty()) relative_ += '/';
            relative_ += child.name;
            if (!ignored(folder ? EntryIs::folder : EntryIs::file)) {
                if (!visit({fd, child.name.c_str(), relative_, kind, child_depth})) return;
                const bool enter = folder && child_depth < settings_.max_depth &&
                                   (search || !is_skipped_dir_name(child.name));
                if (enter) {
                    const int child_fd = ::openat(fd, child.name.c_str(),
                                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (child_fd >= 0) walk_folder(child_fd, child_depth);
                    if (stopped_) return;
                }
            }
            absolute_.resize(absolute_length);
            relative_.resize(relative_length);
        }
    }

    const WalkSettings& settings_;
    const std::function<WalkStep(const WalkEntry&)>& visit_;
    bool stopped_ = false;
    std::string absolute_;
    std::string relative_;
    std::vector<IgnoreLevel> levels_;
    std::vector<IgnoreLevel> excludes_;
};

} // namespace

bool is_skipped_dir_name(std::string_view name) {
    return std::find(skipped_dir_names.begin(), skipped_dir_names.end(), name) != skipped_dir_names.end();
}

int WalkEntry::open_for_reading() const {
    // The start is read from its own descriptor; below it nothing is followed.
    if (name[0] == '\0') return ::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0);
    return ::openat(parent_fd, name, read_flags);
}

void walk_tree(const std::string& start, const WalkSettings& settings,
               const std::function<WalkStep(const WalkEntry&)>& visit) {
    // Opened by name once, following links as a named start always did; from there the walk is
    // the descriptor walk. A folder or regular file is opened for reading; anything else, or a
    // start that cannot be read, is still visited through its O_PATH descriptor.
    const int located = ::open(start.c_str(), O_PATH | O_CLOEXEC);
    if (located < 0) return;
    int start_fd = located;
    struct stat info {};
    if (::fstat(located, &info) == 0 && (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))) {
        const int flags = S_ISDIR(info.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY;
        const int readable = ::open(start.c_str(), flags | O_CLOEXEC);
        if (readable >= 0) {
            ::close(located);
            start_fd = readable;
        }
    }
    Walker(settings, visit).run(start_fd, start);
    ::close(start_fd);
}

void walk_tree(int start_fd, const std::string& start, const WalkSettings& settings,
               const std::function<WalkStep(const WalkEntry&)>& visit) {
    Walker(settings, visit).run(start_fd, start);
}

} // namespace qv::tools
