#include "core/tools/ignore_rules.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <bitset>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qv::tools {
namespace {

// Git matches ignore patterns byte by byte, so the expressions are compiled as Latin-1, where
// every byte is one character, and every byte of a pattern is written as its own code.
void append_byte(std::string& regex, unsigned char byte) {
    if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) {
        regex += static_cast<char>(byte);
        return;
    }
    char code[8];
    std::snprintf(code, sizeof code, "\\x{%02x}", byte);
    regex += code;
}

// Git's own character tests (ASCII only, whatever the locale).
bool in_class(std::string_view name, unsigned char c) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    const bool print = c >= 0x20 && c <= 0x7e;
    if (name == "alnum") return upper || lower || digit;
    if (name == "alpha") return upper || lower;
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return c < 0x20 || c == 0x7f;
    if (name == "digit") return digit;
    if (name == "graph") return print && !space;
    if (name == "lower") return lower;
    if (name == "print") return print;
    if (name == "punct") return print && !space && !upper && !lower && !digit;
    if (name == "space") return space;
    if (name == "upper") return upper;
    if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return false;
}

bool known_class(std::string_view name) {
    for (std::string_view known : {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower",
                                   "print", "punct", "space", "upper", "xdigit"})
        if (name == known) return true;
    return false;
}

// A bracket expression starting at pattern[at] == '[', read as git's matcher reads it: "!" or
// "^" negates, a "]" right after the opening (or the negation) is a member, "a-z" is a range
// unless the "-" is last, "\" escapes, "[:name:]" names a class. Gives the set of bytes it
// matches ("/" never) and moves `at` past the closing "]"; nothing when the expression is
// unclosed or names an unknown class, which makes the whole pattern match nothing.
std::optional<std::bitset<256>> read_bracket(std::string_view pattern, std::size_t& at) {
    std::bitset<256> members;
    std::size_t p = at + 1;
    auto peek = [&](std::size_t i) -> unsigned char { return i < pattern.size() ? static_cast<unsigned char>(pattern[i]) : 0; };
    unsigned char p_ch = peek(p);
    bool negated = false;
    if (p_ch == '!' || p_ch == '^') {
        negated = true;
        p_ch = peek(++p);
    }
    unsigned char prev_ch = 0;
    do {
        if (p_ch == 0) return std::nullopt;
        if (p_ch == '\\') {
            p_ch = peek(++p);
            if (p_ch == 0) return std::nullopt;
            members.set(p_ch);
        } else if (p_ch == '-' && prev_ch != 0 && peek(p + 1) != 0 && peek(p + 1) != ']') {
            p_ch = peek(++p);
            if (p_ch == '\\') {
                p_ch = peek(++p);
                if (p_ch == 0) return std::nullopt;
            }
            for (unsigned c = prev_ch; c <= p_ch; ++c)
                members.set(c);
            p_ch = 0; // a range is no start of another range
        } else if (p_ch == '[' && peek(p + 1) == ':') {
            const std::size_t name_start = p + 2;
            std::size_t q = name_start;
            while (peek(q) != 0 && peek(q) != ']')
                ++q;
            if (peek(q) == 0) return std::nullopt;
            if (q < name_start + 1 || peek(q - 1) != ':') {
                // No ":]": the "[" is an ordinary member.
                members.set('[');
                prev_ch = '[';
                p_ch = peek(++p);
                if (p_ch == ']') break;
                continue;
            }
            const std::string_view name = pattern.substr(name_start, q - 1 - name_start);
            if (!known_class(name)) return std::nullopt;
            for (unsigned c = 1; c < 256; ++c)
                if (in_class(name, static_cast<unsigned char>(c))) members.set(c);
            p = q;
            p_ch = 0;
        } else {
            members.set(p_ch);
        }
        prev_ch = p_ch;
        p_ch = peek(++p);
    } while (p_ch != ']');
    at = p + 1;
    if (negated) members.flip();
    members.reset('/');
    members.reset(0);
    return members;
}

void append_set(std::string& regex, const std::bitset<256>& members) {
    regex += '[';
    for (unsigned c = 0; c < 256;) {
        if (!members.test(c)) {
            ++c;
            continue;
        }
        unsigned end = c;
        while (end + 1 < 256 && members.test(end + 1))
            ++end;
        char range[24];
        if (end == c) std::snprintf(range, sizeof range, "\\x{%02x}", c);
        else std::snprintf(range, sizeof range, "\\x{%02x}-\\x{%02x}", c, end);
        regex += range;
        c = end + 1;
    }
    regex += ']';
}

// Git's wildmatch with its path rules as an expression: "*" and "?" never match "/", a run
// of two or more stars that is a whole component ("**/" at the start, "/**" at the end,
// "/**/" inside) spans folders, and any other run of stars is one "*". Nothing when the
// pattern can match no path.
std::optional<std::string> pattern_regex(std::string_view pattern) {
    std::string regex;
    std::size_t at = 0;
    while (at < pattern.size()) {
        const auto c = static_cast<unsigned char>(pattern[at]);
        if (c == '*') {
            const std::size_t run_start = at;
            while (at < pattern.size() && pattern[at] == '*')
                ++at;
            const bool several = at - run_start >= 2;
            const bool starts_component = run_start == 0 || pattern[run_start - 1] == '/';
            const bool slash_after = at < pattern.size() && pattern[at] == '/';
            const bool escaped_slash_after = pattern.substr(at).starts_with("\\/");
            if (several && starts_component && (at == pattern.size() || slash_after || escaped_slash_after)) {
                if (at == pattern.size()) {
                    regex += ".*";
                } else {
                    // Any number of whole folders, none included.
                    regex += "(?:.*/)?";
                    at += slash_after ? 1 : 2;
                }
            } else {
                regex += "[^/]*";
            }
        } else if (c == '?') {
            regex += "[^/]";
            ++at;
        } else if (c == '[') {
            auto members = read_bracket(pattern, at);
            if (!members || members->none()) return std::nullopt;
            append_set(regex, *members);
        } else if (c == '\\') {
            // A "\" at the very end matches no byte of a name.
            if (at + 1 >= pattern.size()) return std::nullopt;
            append_byte(regex, static_cast<unsigned char>(pattern[at + 1]));
            at += 2;
        } else {
            append_byte(regex, c);
            ++at;
        }
    }
    return regex;
}

// Trailing blanks go unless the last one is escaped with "\".
std::string_view trim_trailing_spaces(std::string_view line) {
    std::optional<std::size_t> last_space;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (!last_space) last_space = i;
        } else if (line[i] == '\\') {
            if (++i >= line.size()) return line;
            last_space.reset();
        } else {
            last_space.reset();
        }
    }
    return last_space ? line.substr(0, *last_space) : line;
}

struct Rule {
    bool negated;
    bool folders_only;
};

} // namespace

struct IgnoreRules::Compiled {
    Compiled(const RE2::Options& options) : set(options, RE2::ANCHOR_BOTH) {}
    RE2::Set set;
    std::vector<Rule> rules;
};

IgnoreRules::IgnoreRules() = default;
IgnoreRules::~IgnoreRules() = default;
IgnoreRules::IgnoreRules(IgnoreRules&&) noexcept = default;
IgnoreRules& IgnoreRules::operator=(IgnoreRules&&) noexcept = default;

IgnoreRules IgnoreRules::compile(std::string_view contents) {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_dot_nl(true); // names may hold line breaks
    options.set_log_errors(false);
    auto compiled = std::make_unique<Compiled>(options);

    if (contents.starts_with("\xEF\xBB\xBF")) contents.remove_prefix(3);
    while (!contents.empty()) {
        const std::size_t end = contents.find('\n');
        std::string_view line = contents.substr(0, end);
        contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        line = trim_trailing_spaces(line);
        Rule rule{false, false};
        if (line.starts_with('!')) {
            rule.negated = true;
            line.remove_prefix(1);
        }
        if (line.ends_with('/')) {
            rule.folders_only = true;
            line.remove_suffix(1);
        }
        if (line.empty()) continue;
        // A pattern with no "/" left matches a name at any depth; any other is anchored at the
        // file's folder (a leading "/" only says so).
        const bool anchored = line.find('/') != std::string_view::npos;
        if (line.starts_with('/')) line.remove_prefix(1);
        auto regex = pattern_regex(line);
        if (!regex) continue;
        if (!anchored) regex->insert(0, "(?:.*/)?");
        if (compiled->set.Add(*regex, nullptr) < 0) continue;
        compiled->rules.push_back(rule);
    }
    if (compiled->rules.empty() || !compiled->set.Compile()) return IgnoreRules();
    IgnoreRules rules;
    rules.compiled_ = std::move(compiled);
    return rules;
}

bool IgnoreRules::empty() const { return compiled_ == nullptr; }

IgnoreVerdict IgnoreRules::match(std::string_view path, EntryIs kind) const {
    if (!compiled_) return IgnoreVerdict::none;
    thread_local std::vector<int> hits;
    hits.clear();
    if (!compiled_->set.Match(re2::StringPiece(path.data(), path.size()), &hits)) return IgnoreVerdict::none;
    // The last line that applies decides.
    int last = -1;
    for (int hit : hits) {
        if (hit <= last) continue;
        if (compiled_->rules[static_cast<std::size_t>(hit)].folders_only && kind != EntryIs::folder) continue;
        last = hit;
    }
    if (last < 0) return IgnoreVerdict::none;
    return compiled_->rules[static_cast<std::size_t>(last)].negated ? IgnoreVerdict::kept : IgnoreVerdict::ignored;
}

} // namespace qv::tools
