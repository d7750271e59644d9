#include "desktop/interface_font.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace {

// Which family of GTK's interface font the page's sans-serif text is mapped to: the first one
// named, only when it is a real family that is installed.
TEST(InterfaceFont, the_first_installed_family_of_the_desktop_font) {
    const std::set<std::string> present = {"Cantarell", "Noto Sans", "DejaVu Sans"};
    const auto installed = [&](const std::string& family) { return present.contains(family); };
    struct Case {
        const char* families;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"Cantarell", "Cantarell"},
        {"Noto Sans", "Noto Sans"},
        {"Noto Sans, Cantarell", "Noto Sans"},
        {"  DejaVu Sans  ", "DejaVu Sans"},
        // Only the first is the desktop's choice; a later one is a fallback of GTK's own.
        {"Missing Font, Cantarell", std::nullopt},
        {"Missing Font", std::nullopt},
        // Generic names are left to fontconfig, as the library already does with them.
        {"Sans", std::nullopt},
        {"sans-serif", std::nullopt},
        {"Sans Serif", std::nullopt},
        {"System-ui", std::nullopt},
        {"Monospace", std::nullopt},
        {"", std::nullopt},
        {" , Cantarell", std::nullopt},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(qv::desktop::interface_font_family(test.families, installed), test.expected)
            << '"' << test.families << '"';
    }
}

} // namespace
