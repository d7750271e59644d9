// screen_capture with the capture step replaced by test steps, and the JPEG header reader.
// The real steps are tested end to end through qv-device under Xvfb
// (tests/session/test_screen_end_to_end.cpp).
#include "base/base64.hpp"
#include "core/tools/screen.hpp"
#include "tests/tools/tool_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

using nlohmann::json;
using qv::test::error_of;
using qv::test::ScopedEnv;
using qv::test::TempFolder;
using qv::test::ToolRunner;
using qv::tools::PictureSize;

namespace {

// Takes ints because values such as 0xFF do not fit a signed char, and a braced list of chars
// would refuse them as narrowing.
std::string bytes_of(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes.push_back(static_cast<char>(value));
    return bytes;
}

// A JFIF header: FF D8, then an APP0 segment of length 16, then `frame`.
std::string jfif_then(std::string frame) {
    // The segment length 00 10 is 16 and counts its own two bytes, so 14 filler bytes follow and
    // `frame` begins at offset 2 + 2 + 16 = 20.
    std::string bytes = bytes_of({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10});
    bytes += std::string(14, 'j');
    return bytes + frame;
}

// A frame header holds a marker, a length, one precision byte, then the height before the width,
// both high byte first. The cases cover which markers count as frames, how the others are skipped
// and where the reader gives up.
TEST(JpegSize, reads_the_first_frame_header_by_hopping_over_segments) {
    // Height 02 58 is 2 * 256 + 88 = 600 and width 03 20 is 3 * 256 + 32 = 800. The unequal sides
    // would reveal a swap.
    const std::string baseline_800_by_600 =
        jfif_then(bytes_of({0xFF, 0xC0, 0x00, 0x11, 0x08, 0x02, 0x58, 0x03, 0x20, 0x03}));
    // Progressive (C2) behind a Huffman table segment (C4), which is skipped like any other.
    const std::string progressive =
        bytes_of({0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x04, 0xAA, 0xBB, 0xFF, 0xC2, 0x00, 0x11, 0x08,
                  0x00, 0x10, 0x00, 0x20, 0x03, 0x00});
    // C8 and CC are no frame headers either.
    const std::string after_c8_and_cc =
        bytes_of({0xFF, 0xD8, 0xFF, 0xC8, 0x00, 0x02, 0xFF, 0xCC, 0x00, 0x02, 0xFF, 0xC1, 0x00,
                  0x11, 0x08, 0x01, 0x00, 0x02, 0x00, 0x01});

    struct Case {
        std::string name;
        std::string bytes;
        // Nothing means that no size could be read.
        std::optional<PictureSize> size;
    };
    // With the frame at offset 2 the width ends at byte 11, yet 11 bytes give no size and 12 do:
    // the reader wants one byte more than it uses. The segment with length FF FF points 65535
    // bytes ahead, far past the end, and must end the search without a read there.
    const Case cases[] = {
        {"baseline", baseline_800_by_600, PictureSize{800, 600}},
        {"progressive", progressive, PictureSize{32, 16}},
        {"C8 and CC skipped", after_c8_and_cc, PictureSize{512, 256}},
        {"11 bytes", bytes_of({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x02, 0x58, 0x03, 0x20}),
         std::nullopt},
        {"12 bytes", bytes_of({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x02, 0x58, 0x03, 0x20, 0x00}),
         PictureSize{800, 600}},
        {"no marker at position 2", bytes_of({0xFF, 0xD8, 0x00, 0xC0, 0x00, 0x11, 0x08, 0x02, 0x58,
                                              0x03, 0x20, 0x00}),
         std::nullopt},
        {"the first two bytes are not checked",
         bytes_of({0x00, 0x00, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x02, 0x58, 0x03, 0x20, 0x00}),
         PictureSize{800, 600}},
        {"segment runs past the end", jfif_then(bytes_of({0xFF, 0xE1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0})),
         std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::tools::jpeg_size(c.bytes), c.size) << c.name;
}

// Sets the capture step for one test and takes it away afterwards.
class ScreenCapture : public ::testing::Test {
protected:
    TempFolder temporary;
    // Sends the tool's temporary files into the test's own folder, so that the check for leftovers
    // sees them. It must be declared after temporary, whose path it takes.
    ScopedEnv tmpdir{"TMPDIR", temporary.path().string()};
    std::vector<std::filesystem::path> given; // the paths the step was handed

    // The step is set for the whole process and the installed one points back to this fixture, so
    // it has to go before the fixture does. An empty function means that no step is set.
    void TearDown() override { qv::tools::set_screen_capture_step({}); }

    void install(std::function<qv::Result<void>(const std::filesystem::path&)> body) {
        // body is captured by value because the stored function is called after install() has
        // returned. The path is noted before body runs, so a failing step is recorded as well.
        qv::tools::set_screen_capture_step([this, body](const std::filesystem::path& path) {
            given.push_back(path);
            return body(path);
        });
    }

    qv::tools::ToolOutcome call(json arguments = json::object()) {
        // The work folder is the temporary folder too, so a file wrongly written to either place
        // would show up as a leftover.
        ToolRunner runner{.folder = temporary.path()};
        return runner.call("screen_capture", std::move(arguments));
    }

    // Nothing is left in the temporary folder.
    void expect_nothing_left() {
        EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
    }
};

TEST_F(ScreenCapture, without_a_step_every_call_answers_not_offered) {
    // The last value is a bare string and no object at all; the missing step is reported just the
    // same, whatever the arguments look like.
    for (json arguments : {json::object(), json{{"display", ":0"}}, json("x")})
        EXPECT_EQ(error_of(call(arguments)), "screen capture is not offered on this device's system");
    expect_nothing_left();
}

TEST_F(ScreenCapture, answers_the_picture_with_its_size_and_removes_its_private_folder) {
    // The bytes behind the frame header do not disturb the size, and they must come back in the
    // answer, since the whole file is encoded and not only the part that was read for the size.
    const std::string picture =
        jfif_then(bytes_of({0xFF, 0xC0, 0x00, 0x11, 0x08, 0x02, 0x58, 0x03, 0x20, 0x03})) + "rest";
    install([&](const std::filesystem::path& path) -> qv::Result<void> {
        // The step gets an empty file in a folder only this user may enter.
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
        // owner_all is mode 0700. The picture may show anything on the screen, so other users must
        // not be able to enter the folder.
        EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions(),
                  std::filesystem::perms::owner_all);
        EXPECT_EQ(path.parent_path().parent_path(), temporary.path());
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete when the step returns.
        std::ofstream(path, std::ios::binary) << picture;
        return {};
    });
    auto first = call();
    // A second call checks that each capture gets a path of its own and does not reuse the first.
    auto second = call();
    ASSERT_TRUE(first) << error_of(first);
    EXPECT_EQ(*first, (json{{"base64", qv::base::encode_base64(picture)},
                            {"height", 600},
                            {"media_type", "image/jpeg"},
                            {"width", 800}}));
    ASSERT_TRUE(second) << error_of(second);
    // Must be an ASSERT, because the next line indexes both entries.
    ASSERT_EQ(given.size(), 2u);
    EXPECT_NE(given[0], given[1]);
    expect_nothing_left();
}

TEST_F(ScreenCapture, failures_keep_their_texts_and_leave_nothing_behind) {
    struct Case {
        std::string name;
        std::function<qv::Result<void>(const std::filesystem::path&)> step;
        std::string answer; // an error text, or "size 0 0"
    };
    // A step can fail openly, or report success and still leave an empty file, no file or bytes
    // without a readable size. The last is no error: the picture is delivered with width and
    // height 0.
    const Case cases[] = {
        {"the step fails", [](const auto&) -> qv::Result<void> { return qv::fail("no screen here"); },
         "no screen here"},
        {"the step writes nothing", [](const auto&) -> qv::Result<void> { return {}; },
         "the screen picture came out empty"},
        {"the step removes the file",
         [](const std::filesystem::path& path) -> qv::Result<void> {
             std::filesystem::remove(path);
             return {};
         },
         "reading the screen picture"},
        {"no size in the picture",
         [](const std::filesystem::path& path) -> qv::Result<void> {
             std::ofstream(path, std::ios::binary) << "not a jpeg at all";
             return {};
         },
         "size 0 0"},
    };
    for (const auto& c : cases) {
        install(c.step);
        auto outcome = call();
        // The marker text selects the branch in which the call has to succeed; any other answer is
        // compared with the error text word for word.
        if (c.answer == "size 0 0") {
            ASSERT_TRUE(outcome) << c.name << ": " << error_of(outcome);
            EXPECT_EQ((*outcome)["width"], 0) << c.name;
            EXPECT_EQ((*outcome)["height"], 0) << c.name;
        } else {
            EXPECT_EQ(error_of(outcome), c.answer) << c.name;
        }
        // Checked inside the loop, so that leftovers are noticed right after the case that made
        // them and not blamed on a later one.
        expect_nothing_left();
    }
}

} // namespace
