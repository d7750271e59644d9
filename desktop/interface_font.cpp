#include "desktop/interface_font.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace qv::desktop {

namespace {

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

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<std::string> interface_font_family(
    std::string_view families, const std::function<bool(const std::string&)>& installed) {
    const std::string first(trimmed(families.substr(0, families.find(','))));
    if (first.empty() || is_generic(first) || !installed(first)) return std::nullopt;
    return first;
}

} // namespace qv::desktop
