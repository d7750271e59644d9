#include "core/tools/grep.hpp"

#include "core/tools/find_text.hpp"
#include "core/tools/glob.hpp"
#include "base/utf8.hpp"
#include "core/tools/walk.hpp"

#include <re2/re2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace qv::tools {
namespace {

// RE2 compiles each instruction into eight bytes; the limit on the compiled expression counts
// the forward program, the one every search runs.
constexpr std::uint64_t instruction_bytes = 8;
// Room for the program and the matching automata the engine builds while it searches.
constexpr std::int64_t engine_memory = 64 << 20;

enum class Mode { files, count, content };

Mode mode_of(const std::string& mode) {
    if (mode == "files") return Mode::files;
    if (mode == "count") return Mode::count;
    return Mode::content;
}

// One line of a file: its index from 0 and where its text lies in the file's text.
struct Line {
    std::uint64_t index;
    std::size_t start;
    std::size_t end;
};

// Finds the lines in which an expression matches. Each line is its own text: "^" and "$" are
// its start and end, and no match spans lines. Where the expression allows, it first runs
// over the whole file with line anchors and without ever matching "\n", which finds every
// line that can match (and at worst some that cannot), and each found line is then checked
// alone; otherwise every line is matched alone.
class LineMatcher {
  public:
    static Result<LineMatcher> compile(const GrepOptions& options) {
        const std::string regex = options.literal ? RE2::QuoteMeta(options.pattern) : options.pattern;
        RE2::Options settings;
        settings.set_case_sensitive(!options.ignore_case);
        settings.set_log_errors(false);
        settings.set_max_mem(engine_memory);
        LineMatcher matcher;
        matcher.line_ = std::make_unique<RE2>(regex, settings);
        if (!matcher.line_->ok()) return fail("bad regex: " + matcher.line_->error());
        if (static_cast<std::uint64_t>(matcher.line_->ProgramSize()) * instruction_bytes > regex_program_limit)
            return fail("bad regex: pattern too large - compile failed");
        // Text anchors and flag groups could mean one thing in a line and another in the
        // whole file; such expressions are matched line by line.
        const bool whole_file = regex.find("\\A") == std::string::npos &&
                                regex.find("\\z") == std::string::npos &&
                                regex.find("(?") == std::string::npos;
        if (whole_file) {
            settings.set_never_nl(true);
            auto file = std::make_unique<RE2>("(?m)" + regex, settings);
            if (file->ok()) matcher.file_ = std::move(file);
        }
        return matcher;
    }

    // The matching lines of `text`, in order; only the first with `first_only`.
    void matching_lines(std::string_view text, bool first_only, std::vector<Line>& lines) const {
        lines.clear();
        if (file_) whole_file(text, first_only, lines);
        else line_by_line(text, first_only, lines);
    }

  private:
    bool line_matches(std::string_view line) const {
        return line_->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                            RE2::UNANCHORED, nullptr, 0);
    }

    void line_by_line(std::string_view text, bool first_only, std::vector<Line>& lines) const {
        std::uint64_t index = 0;
        for (std::size_t start = 0; start < text.size(); ++index) {
            const void* newline = std::memchr(text.data() + start, '\n', text.size() - start);
            const std::size_t end = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - text.data()) : text.size();
            if (line_matches(text.substr(start, end - start))) {
                lines.push_back({index, start, end});
                if (first_only) return;
            }
            start = end + 1;
        }
    }

    void whole_file(std::string_view text, bool first_only, std::vector<Line>& lines) const {
        const re2::StringPiece whole(text.data(), text.size());
        std::size_t position = 0;    // always a line's start
        std::size_t counted = 0;     // line breaks before here are counted...
        std::uint64_t index = 0;     // ...as this many
        while (position < text.size()) {
            re2::StringPiece found;
            if (!file_->Match(whole, position, text.size(), RE2::UNANCHORED, &found, 1)) return;
            const auto at = static_cast<std::size_t>(found.data() - text.data());
            // The line that holds the match's start.
            std::size_t start = at;
            while (start > position && text[start - 1] != '\n')
                --start;
            if (start == text.size()) return; // after a final line break: no line
            const void* newline = std::memchr(text.data() + at, '\n', text.size() - at);
            const std::size_t end = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - text.data()) : text.size();
            index += static_cast<std::uint64_t>(std::count(text.data() + counted, text.data() + start, '\n'));
            counted = start;
            if (line_matches(text.substr(start, end - start))) {
                lines.push_back({index, start, end});
                if (first_only) return;
            }
            position = end + 1;
        }
    }

    std::unique_ptr<RE2> line_;
    std::unique_ptr<RE2> file_;
};

// The text of one file as fs_search sees it, read into a buffer that is kept from file to file.
class FileText {
  public:
    // False when the file is to be passed over: not a regular file, unreadable, larger than
    // the limit (unless `size_limited` is false), or holding a zero byte.
    bool load(int fd, bool size_limited) {
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (size_limited && size > search_file_limit) return false;
        // One byte more than the size shows a file that grew; it is read to its end.
        std::size_t capacity = static_cast<std::size_t>(size) + 1;
        bytes_.resize(capacity);
        std::size_t have = 0;
        while (true) {
            if (have == bytes_.size()) {
                if (size_limited && have > search_file_limit) return false;
                bytes_.resize(bytes_.size() * 2);
            }
            const ssize_t got = ::read(fd, bytes_.data() + have, bytes_.size() - have);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return false;
            if (got == 0) break;
            have += static_cast<std::size_t>(got);
        }
        if (size_limited && have > search_file_limit) return false;
        bytes_.resize(have);
        if (std::memchr(bytes_.data(), '\0', bytes_.size()) != nullptr) return false;
        if (!base::is_valid_utf8(bytes_)) bytes_ = base::to_valid_utf8(bytes_);
        // A "\r" before a line break is no part of the line.
        if (std::memchr(bytes_.data(), '\r', bytes_.size()) != nullptr) drop_returns();
        return true;
    }

    std::string_view text() const { return bytes_; }

  private:
    void drop_returns() {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < bytes_.size(); ++i) {
            if (bytes_[i] == '\r' && i + 1 < bytes_.size() && bytes_[i + 1] == '\n') continue;
            bytes_[kept++] = bytes_[i];
        }
        bytes_.resize(kept);
    }

    std::string bytes_;
};

// Where every line of a text starts, for the context windows.
std::vector<std::size_t> line_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t start = 0; start < text.size();) {
        starts.push_back(start);
        const void* newline = std::memchr(text.data() + start, '\n', text.size() - start);
        if (newline == nullptr) break;
        start = static_cast<std::size_t>(static_cast<const char*>(newline) - text.data()) + 1;
    }
    return starts;
}

class Search {
  public:
    Search(const std::string& root, const std::string& start, const GrepOptions& options,
           const LineMatcher& matcher, const GlobMatcher* glob)
        : options_(options), matcher_(matcher), glob_(glob), mode_(mode_of(options.mode)) {
        std::uint64_t cap = options.max.value_or(mode_ == Mode::content && options.mode == "content" ? 100 : 500);
        cap_ = std::clamp<std::uint64_t>(cap, 1, 1000);
        context_ = std::min(options.context, max_context_lines);
        start_text_ = relative_path_text(root, start);
        if (mode_ == Mode::content) records_ = nlohmann::json::array();
        else items_ = nlohmann::json::array();
        (void)root;
    }

    WalkStep visit(const WalkEntry& entry) {
        if (entry.kind != EntryKind::file) return WalkStep::next;
        std::string path;
        if (glob_ != nullptr) {
            path = path_of(entry);
            if (!glob_->matches(path)) return WalkStep::next;
        }
        const int fd = entry.open_for_reading();
        if (fd < 0) return WalkStep::next;
        const bool loaded = file_.load(fd, entry.depth > 0);
        ::close(fd);
        if (!loaded) return WalkStep::next;
        matcher_.matching_lines(file_.text(), mode_ == Mode::files, lines_);
        ++files_scanned_;
        total_ += lines_.size();
        if (lines_.empty()) return WalkStep::next;
        if (path.empty()) path = path_of(entry);
        switch (mode_) {
        case Mode::files:
            if (items_.size() >= cap_) return stop();
            items_.push_back(std::move(path));
            return WalkStep::next;
        case Mode::count:
            if (items_.size() >= cap_) return stop();
            items_.push_back({{"count", lines_.size()}, {"path", std::move(path)}});
            return WalkStep::next;
        case Mode::content: return add_records(path);
        }
        return WalkStep::next;
    }

    nlohmann::json answer() {
        nlohmann::json result = nlohmann::json::object();
        result["files_scanned"] = files_scanned_;
        switch (mode_) {
        case Mode::files: result["files"] = std::move(items_); break;
        case Mode::count:
            result["counts"] = std::move(items_);
            result["total"] = total_;
            break;
        case Mode::content: result["matches"] = std::move(records_); break;
        }
        if (truncated_) result["truncated"] = true;
        return result;
    }

  private:
    WalkStep stop() {
        truncated_ = true;
        return WalkStep::stop;
    }

    std::string path_of(const WalkEntry& entry) const {
        if (entry.relative.empty()) return start_text_;
        std::string path = start_text_;
        if (!path.empty() && path.back() != '/') path += '/';
        path += path_text(entry.relative);
        return path;
    }

    WalkStep add_records(const std::string& path) {
        const std::string_view text = file_.text();
        std::vector<std::size_t> starts;
        if (context_ > 0) starts = line_starts(text);
        const std::uint64_t line_count = starts.size();
        auto line_text = [&](std::uint64_t index) {
            const std::size_t start = starts[index];
            const std::size_t end = index + 1 < starts.size() ? starts[index + 1] - 1 : text.size();
            return text.substr(start, end - start);
        };
        std::uint64_t end_mark = 0;
        std::size_t next_match = 0; // the first matching line not yet passed by a window
        for (const Line& match : lines_) {
            if (records_.size() >= cap_) return stop();
            if (context_ == 0) {
                records_.push_back(record(path, match.index, text.substr(match.start, match.end - match.start), false));
                continue;
            }
            const std::uint64_t from = std::max({match.index >= context_ ? match.index - context_ : 0, end_mark});
            const std::uint64_t to = std::min(match.index + context_ + 1, line_count);
            for (std::uint64_t index = from; index < to; ++index) {
                while (next_match < lines_.size() && lines_[next_match].index < index)
                    ++next_match;
                const bool matching = next_match < lines_.size() && lines_[next_match].index == index;
                records_.push_back(record(path, index, line_text(index), !matching));
            }
            end_mark = std::max(end_mark, to);
        }
        return WalkStep::next;
    }

    static nlohmann::json record(const std::string& path, std::uint64_t index, std::string_view line, bool context) {
        nlohmann::json value = {{"line", index + 1}, {"path", path}, {"text", shorten_line(line)}};
        if (context) value["ctx"] = true;
        return value;
    }

    const GrepOptions& options_;
    const LineMatcher& matcher_;
    const GlobMatcher* glob_;
    Mode mode_;
    std::uint64_t cap_ = 0;
    std::uint64_t context_ = 0;
    std::string start_text_;
    FileText file_;
    std::vector<Line> lines_;
    std::uint64_t files_scanned_ = 0;
    std::uint64_t total_ = 0;
    bool truncated_ = false;
    nlohmann::json items_;
    nlohmann::json records_;
};

} // namespace

namespace {

// `start_fd` is the start already open, or nothing when the start is opened by its path.
Result<nlohmann::json> grep_from(const std::string& root, std::optional<int> start_fd,
                                 const std::string& path, const GrepOptions& options) {
    if (options.pattern.empty()) return fail("pattern must not be empty");
    auto matcher = LineMatcher::compile(options);
    if (!matcher) return fail(matcher.error());
    std::optional<GlobMatcher> glob;
    if (options.glob && !base::trim_white_space(*options.glob).empty()) {
        auto built = build_glob(*options.glob);
        if (!built) return fail(built.error());
        glob.emplace(std::move(*built));
    }
    Search search(root, path, options, *matcher, glob ? &*glob : nullptr);
    auto visit = [&search](const WalkEntry& entry) { return search.visit(entry); };
    if (start_fd) walk_tree(*start_fd, path, {.profile = WalkProfile::search}, visit);
    else walk_tree(path, {.profile = WalkProfile::search}, visit);
    return search.answer();
}

} // namespace

Result<nlohmann::json> grep_files(const std::string& root, const std::string& path,
                                  const GrepOptions& options) {
    return grep_from(root, std::nullopt, path, options);
}

Result<nlohmann::json> grep_files(const std::string& root, int start_fd, const std::string& path,
                                  const GrepOptions& options) {
    return grep_from(root, start_fd, path, options);
}

} // namespace qv::tools
