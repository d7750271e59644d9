/*
 * Prepares paths and lines for display. Paths are compared by components on their raw bytes and
 * turned into valid UTF-8 only afterwards, while lines are measured in code points, so a cut never
 * splits a character.
 */
#include "core/tools/find_text.hpp"

#include "base/utf8.hpp"

#include <vector>

namespace qv::tools {
namespace {


// Drops empty and "." parts but keeps "..", and gives a leading slash its own part: "/a//./b"
// becomes "/", "a", "b". The views point into `path`.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.starts_with('/')) parts.push_back("/");
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

} // namespace

std::string path_text(std::string_view bytes) {
    std::string text = base::to_valid_utf8(bytes);
    // Replacing single bytes is sound because a backslash byte never occurs inside a longer UTF-8
    // sequence.
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

std::string relative_path_text(std::string_view base, std::string_view path) {
    const auto base_parts = components(base);
    const auto path_parts = components(path);
    // Comparing whole components keeps "/rs/x" from counting as under "/r". A path equal to its
    // base gives an empty text.
    bool under = base_parts.size() <= path_parts.size();
    for (std::size_t i = 0; under && i < base_parts.size(); ++i)
        under = base_parts[i] == path_parts[i];
    if (!under) return path_text(path);
    std::string rest;
    for (std::size_t i = base_parts.size(); i < path_parts.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += path_parts[i];
    }
    return path_text(rest);
}

std::string shorten_line(std::string_view line) {
    // One pass: where the text ends without its trailing white space, and where its 300th
    // character ends.
    std::size_t end = 0;
    std::size_t characters = 0;
    // Set only once a 300th character exists, which the final cut relies on.
    std::size_t cut = std::string_view::npos;
    std::size_t characters_to_end = 0;
    for (std::size_t at = 0; at < line.size();) {
        const auto point = base::code_point_at(line, at);
        at += point.length;
        ++characters;
        if (characters == shown_line_characters) cut = at;
        if (!point.valid || !base::is_white_space(point.code_point)) {
            end = at;
            characters_to_end = characters;
        }
    }
    // 290 letters and 20 blanks come back as the 290 letters, with no ellipsis.
    if (characters_to_end <= shown_line_characters) return std::string(line.substr(0, end));
    std::string shortened(line.substr(0, cut));
    shortened += "\xE2\x80\xA6";
    return shortened;
}

} // namespace qv::tools
