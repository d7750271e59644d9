#include "core/tools/find_text.hpp"

#include "core/tools/utf8.hpp"

#include <vector>

namespace qv::tools {
namespace {

bool ascii_only(std::string_view bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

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

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto at = code_point_at(text, start);
        if (!at.valid || !is_unicode_white_space(at.code_point)) break;
        start += at.length;
    }
    std::size_t end = start;
    for (std::size_t at = start; at < text.size();) {
        const auto point = code_point_at(text, at);
        at += point.length;
        if (!point.valid || !is_unicode_white_space(point.code_point)) end = at;
    }
    return text.substr(start, end - start);
}

std::string lossy_utf8(std::string_view bytes) {
    if (ascii_only(bytes) || is_valid_utf8(bytes)) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size() + 16);
    for (std::size_t at = 0; at < bytes.size();) {
        const auto point = code_point_at(bytes, at);
        if (point.valid) text.append(bytes.substr(at, point.length));
        else append_utf8(text, U'\uFFFD');
        at += point.length;
    }
    return text;
}

std::string path_text(std::string_view bytes) {
    std::string text = lossy_utf8(bytes);
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

std::string relative_path_text(std::string_view base, std::string_view path) {
    const auto base_parts = components(base);
    const auto path_parts = components(path);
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
    std::size_t cut = std::string_view::npos;
    std::size_t characters_to_end = 0;
    for (std::size_t at = 0; at < line.size();) {
        const auto point = code_point_at(line, at);
        at += point.length;
        ++characters;
        if (characters == shown_line_characters) cut = at;
        if (!point.valid || !is_unicode_white_space(point.code_point)) {
            end = at;
            characters_to_end = characters;
        }
    }
    if (characters_to_end <= shown_line_characters) return std::string(line.substr(0, end));
    std::string shortened(line.substr(0, cut));
    shortened += "\xE2\x80\xA6";
    return shortened;
}

} // namespace qv::tools
