#include "desktop/page_painting.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Which device folders tell of a graphics driver that can draw: only a render node does; a
// card node alone (a display without a driver that renders, as in many virtual machines), no
// folder at all or an unreadable one leave the page to processor painting.
TEST(PagePainting, a_render_node_tells_of_a_graphics_driver) {
    std::string pattern = (fs::temp_directory_path() / "qv-dri-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path base = pattern;
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, false},
        {"card_only", {"card0"}, false},
        {"render_node", {"card0", "renderD128"}, true},
        {"render_node_alone", {"renderD129"}, true},
        {"by_path", {"by-path"}, false},
    };
    for (const auto& test : cases) {
        const fs::path folder = base / test.name;
        fs::create_directories(folder);
        for (const auto& entry : test.entries) std::ofstream(folder / entry).put('\n');
        EXPECT_EQ(qv::desktop::has_render_node(folder), test.expected) << test.name;
    }
    EXPECT_FALSE(qv::desktop::has_render_node(base / "missing"));
    fs::remove_all(base);
}

} // namespace
