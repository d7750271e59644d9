/*
 * Compiles a glob into an RE2 expression and matches whole path texts with it. build_glob
 * normalizes the pattern, GlobTranslator reads it once from left to right while appending to the
 * expression, and RE2 compiles the result. Syntax errors travel as a GlobError from any depth of
 * the translation to build_glob, which turns them into a failed Result.
 */
#include "core/tools/glob.hpp"

#include "core/tools/find_text.hpp"
#include "base/utf8.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace qv::tools {
namespace {

// Everything but ASCII letters and digits is written as a hex escape, so "." becomes "\x{2e}" and
// no character of the glob can act as an operator, inside a class or outside.
void append_code_point(std::string& regex, char32_t c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        regex += static_cast<char>(c);
        return;
    }
    char code[16];
    std::snprintf(code, sizeof code, "\\x{%x}", static_cast<unsigned>(c));
    regex += code;
}

struct GlobError {
    std::string text;
};

// Turns the glob into an expression over the whole path text.
class GlobTranslator {
  public:
    explicit GlobTranslator(std::string_view glob) : glob_(glob) {}

    // Meant for one call per object, since `at_` and `depth_` are not reset. "{a,b}" becomes
    // "(?:a|b)", and groups may nest.
    std::string translate() {
        std::string regex;
        while (at_ < glob_.size()) {
            const char c = glob_[at_];
            if (c == '*') {
                star(regex);
            } else if (c == '?') {
                regex += "[^/]";
                ++at_;
            } else if (c == '[') {
                bracket(regex);
            } else if (c == '{') {
                regex += "(?:";
                ++depth_;
                ++at_;
            } else if (c == '}' && depth_ > 0) {
                regex += ')';
                --depth_;
                ++at_;
            } else if (c == ',' && depth_ > 0) {
                // Outside a group a comma is an ordinary character and falls through to the last
                // branch.
                regex += '|';
                ++at_;
            } else if (c == '}') {
                throw GlobError{"unopened alternate group; missing '{'"};
            } else if (c == '\\') {
                if (at_ + 1 >= glob_.size()) throw GlobError{"dangling '\\'"};
                ++at_;
                append_code_point(regex, next_code_point());
            } else {
                append_code_point(regex, next_code_point());
            }
        }
        if (depth_ > 0) throw GlobError{"unclosed alternate group; missing '}'"};
        return regex;
    }

  private:
    char32_t next_code_point() {
        const auto point = base::code_point_at(glob_, at_);
        at_ += point.length;
        return point.code_point;
    }

    // Tells whether a path component can begin at `index`: at the start, after "/", or after "{"
    // or "," in an open group.
    bool component_start(std::size_t index) const {
        if (index == 0) return true;
        const char before = glob_[index - 1];
        return before == '/' || (depth_ > 0 && (before == '{' || before == ','));
    }

    // "**" crosses folders only as a whole component; in "a**" it acts like a single "*". Three or
    // more stars count as two.
    void star(std::string& regex) {
        const std::size_t run_start = at_;
        while (at_ < glob_.size() && glob_[at_] == '*')
            ++at_;
        const bool several = at_ - run_start >= 2;
        const bool at_end = at_ == glob_.size() || (depth_ > 0 && (glob_[at_] == ',' || glob_[at_] == '}'));
        const bool slash_after = at_ < glob_.size() && glob_[at_] == '/';
        if (!several || !component_start(run_start) || !(at_end || slash_after)) {
            regex += "[^/]*";
            return;
        }
        if (slash_after) {
            // Any number of whole folders, none included.
            regex += "(?:.*/)?";
            ++at_;
        } else {
            regex += ".*";
        }
    }

    // "[...]": members, "a-z" ranges, "\" escapes; "!" or "^" first negates; a "]" first is a
    // member. Never matches "/".
    void bracket(std::string& regex) {
        ++at_;
        bool negated = false;
        if (at_ < glob_.size() && (glob_[at_] == '!' || glob_[at_] == '^')) {
            negated = true;
            ++at_;
        }
        std::vector<std::pair<char32_t, char32_t>> ranges;
        bool first = true;
        while (true) {
            if (at_ >= glob_.size()) throw GlobError{"unclosed character class; missing ']'"};
            // In "[]a]" the first "]" is a member and the second closes the class.
            if (glob_[at_] == ']' && !first) {
                ++at_;
                break;
            }
            first = false;
            char32_t low = member();
            char32_t high = low;
            // A "-" right before the closing "]" is no range, so "[a-]" holds "a" and "-".
            if (at_ + 1 < glob_.size() && glob_[at_] == '-' && glob_[at_ + 1] != ']') {
                ++at_;
                high = member();
                if (high < low) {
                    std::string text = "invalid range; '";
                    base::append_utf8(text, low);
                    text += "' > '";
                    base::append_utf8(text, high);
                    text += "'";
                    throw GlobError{std::move(text)};
                }
            }
            ranges.emplace_back(low, high);
        }
        // "/" is cut out of every range.
        std::vector<std::pair<char32_t, char32_t>> kept;
        // "[+-9]" spans the slash and is split into "+" to "." and "0" to "9".
        for (auto [low, high] : ranges) {
            if (low <= U'/' && U'/' <= high) {
                if (low < U'/') kept.emplace_back(low, U'/' - 1);
                if (high > U'/') kept.emplace_back(U'/' + 1, high);
            } else {
                kept.emplace_back(low, high);
            }
        }
        // Reached by "[/]", whose only member was cut away; an empty "[]" would not be a valid
        // expression.
        if (kept.empty() && !negated) {
            regex += "[^\\x{0}-\\x{10ffff}]"; // matches nothing
            return;
        }
        // A negated class must name "/" among the excluded characters, or it would match one.
        regex += negated ? "[^/" : "[";
        for (auto [low, high] : kept) {
            append_code_point(regex, low);
            if (high != low) {
                regex += '-';
                append_code_point(regex, high);
            }
        }
        regex += ']';
    }

    // Needs `at_` to be inside the glob. A backslash makes the next character literal, so "[\]]"
    // holds "]".
    char32_t member() {
        if (glob_[at_] == '\\') {
            if (++at_ >= glob_.size()) throw GlobError{"unclosed character class; missing ']'"};
        }
        return next_code_point();
    }

    std::string_view glob_;
    std::size_t at_ = 0;
    // Number of groups still open; above zero, "," and "}" are syntax.
    int depth_ = 0;
};

} // namespace

GlobMatcher::GlobMatcher(std::unique_ptr<re2::RE2> compiled) : compiled_(std::move(compiled)) {}
GlobMatcher::~GlobMatcher() = default;
GlobMatcher::GlobMatcher(GlobMatcher&&) noexcept = default;
GlobMatcher& GlobMatcher::operator=(GlobMatcher&&) noexcept = default;

bool GlobMatcher::matches(std::string_view path_text) const {
    // The whole text must match, so the expression needs no anchors.
    return RE2::FullMatch(re2::StringPiece(path_text.data(), path_text.size()), *compiled_);
}

Result<GlobMatcher> build_glob(std::string_view pattern) {
    std::string_view trimmed = base::trim_white_space(pattern);
    // Path texts carry no leading "./", so a pattern that kept one could not match them.
    while (trimmed.starts_with("./"))
        trimmed.remove_prefix(2);
    std::string prepared(trimmed);
    if (prepared.find('/') == std::string::npos) prepared.insert(0, "**/");
    std::string regex;
    try {
        regex = GlobTranslator(prepared).translate();
    } catch (const GlobError& error) {
        return fail("bad glob " + prepared + ": " + error.text);
    }
    RE2::Options options;
    // File names may contain newlines, which ".*" has to cross.
    options.set_dot_nl(true);
    options.set_log_errors(false);
    auto compiled = std::make_unique<RE2>(regex, options);
    // RE2 can still refuse a well-formed glob, for instance when the expression grows too large.
    if (!compiled->ok()) return fail("bad glob " + prepared + ": " + compiled->error());
    return GlobMatcher(std::move(compiled));
}

} // namespace qv::tools
