/*
 * Reduces a comma-separated family list to its first name, and gives that name only if it is
 * specific and installed.
 */
#include "desktop/interface_font.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace qv::desktop {

namespace {

// Only the family is lower-cased, so the names listed must be lower-case. "Sans" matches; "Sans
// Mono" differs in length and does not.
bool is_generic(std::string_view family) {
    static constexpr std::array<std::string_view, 7> generic = {
        "sans", "sans-serif", "sans serif", "serif", "monospace", "system-ui", "ui-sans-serif"};
    return std::any_of(generic.begin(), generic.end(), [&](std::string_view name) {
        return family.size() == name.size() &&
               std::equal(family.begin(), family.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == b;
               });
    });
}

} // namespace

std::optional<std::string> interface_font_family(
    std::string_view families, const std::function<bool(const std::string&)>& installed) {
    // Without a comma, the whole list is the name.
    const std::string first(base::trim_white_space(families.substr(0, families.find(','))));
    if (first.empty() || is_generic(first) || !installed(first)) return std::nullopt;
    return first;
}

} // namespace qv::desktop
