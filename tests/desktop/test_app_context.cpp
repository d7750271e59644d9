/*
 * Compares the values the shell starts from with fixed expectations: the generated context, the
 * version parser, the default icon and the data folder. Only the folder test touches process
 * state, so it changes the environment through a guard that restores it. The other tests just call
 * and compare.
 */
#include "desktop/app_context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qv::desktop {
namespace {

// Sets one variable for the length of a block, or unsets it for a null value, then puts back what
// was there, even its absence. The name pointer is kept, not copied, so it must outlive the
// object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied before the change, since setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(AppContext, holds_the_product_the_version_and_the_main_window) {
    auto context = generate_context(asset_table(), script_hashes());
    ASSERT_TRUE(context);
    EXPECT_EQ(context->product_name, "QV Rozaz");
    EXPECT_EQ(context->version, "0.1.38");
    EXPECT_EQ(context->package_version, (SemanticVersion{0, 1, 38}));
    EXPECT_EQ(context->package_name, "qavo-desktop");
    EXPECT_EQ(context->main_window.label, "main");
    EXPECT_EQ(context->main_window.title, "QV Rozaz");
    EXPECT_EQ(context->main_window.width, 1180.0);
    EXPECT_EQ(context->main_window.height, 780.0);
    EXPECT_EQ(context->main_window.min_width, 560.0);
    EXPECT_EQ(context->main_window.min_height, 420.0);
    EXPECT_TRUE(context->main_window.file_drop);
    EXPECT_NE(context->page_interface_script.find("const VERSION = \"0.1.38\";"), std::string::npos);
    EXPECT_NE(context->page_interface_script.find("__QV_SHELL__"), std::string::npos);
}

TEST(AppContext, semantic_versions_are_read_strictly) {
    EXPECT_EQ(*parse_semantic_version("10.0.7"), (SemanticVersion{10, 0, 7}));
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-rc1", "1..3"})
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(AppContext, the_icon_is_a_square_on_a_transparent_edge) {
    auto icon = make_default_window_icon();
    // Four bytes per pixel, row after row, alpha last: alpha(16, 3) reads index (3 * icon_size +
    // 16) * 4 + 3.
    auto alpha = [&](int x, int y) { return icon[static_cast<std::size_t>((y * icon_size + x) * 4 + 3)]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 3), 255);
    int transparent = 0;
    for (int y = 0; y < icon_size; ++y)
        for (int x = 0; x < icon_size; ++x) transparent += alpha(x, y) == 0;
    EXPECT_GT(transparent, 100);
    EXPECT_LT(transparent, 400);
}

TEST(AppContext, the_data_folder_follows_xdg_then_home) {
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/data/x");
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(*application_data_folder(), "/data/x/com.qvrozaz.Rozaz");
    }
    {
        // A relative XDG_DATA_HOME is passed over in favour of HOME.
        ScopedEnv xdg("XDG_DATA_HOME", "relative");
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(*application_data_folder(), "/home/u/.local/share/com.qvrozaz.Rozaz");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", nullptr);
        // An empty HOME counts as none, so no folder comes back.
        ScopedEnv home("HOME", "");
        EXPECT_FALSE(application_data_folder());
    }
}

} // namespace
} // namespace qv::desktop
