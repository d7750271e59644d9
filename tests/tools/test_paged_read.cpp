// fs_read pages plain UTF-8 while it reads the file in pieces. Whatever the size of the pieces
// (characters, "\r\n" pairs and long lines split across them), the page must be exactly the
// one that reading the whole file, decoding it and paging the text gives; a file that is not
// plain UTF-8 must be left to the whole decoding.
#include "core/tools/file_tools.hpp"
#include "core/tools/text_encoding.hpp"
#include "tests/tools/tool_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using nlohmann::json;
using qv::test::TempFolder;
using qv::test::write_file;

namespace {

std::string lines_of(int count, std::size_t length, const std::string& end = "\n") {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::string(length, static_cast<char>('a' + i % 26)) + end;
    return text;
}

// The page by the whole-file road, or nothing when the text is not plain UTF-8.
std::optional<json> whole_file_page(const std::string& bytes, std::uint64_t offset, std::uint64_t limit) {
    auto decoded = qv::tools::decode_text_file(std::string_view(bytes));
    if (!decoded || decoded->encoding != qv::tools::TextEncoding::Utf8) return std::nullopt;
    return qv::tools::read_line_page(decoded->text, offset, limit);
}

TEST(PagedRead, gives_the_whole_file_page_for_every_piece_size_and_leaves_other_text_alone) {
    const std::string mixed = "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87\n\xF0\x9F\x98\x80\r\n\r\n\xC3\xBC" "ber\r\rend";
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"empty", ""},
        {"crlf and lf", "a\r\nb\nc\r\n"},
        {"no final line break", "one\ntwo"},
        {"a final carriage return", "x\r"},
        {"empty lines", "\r\n\r\n\n"},
        {"characters of every length", mixed + "\n" + mixed},
        {"utf-8 byte order mark", "\xEF\xBB\xBFhi\n"},
        {"utf-16 byte order mark", std::string("\xFF\xFEh\0\n\0", 6)},
        {"a bad byte late", lines_of(40, 9) + "\xFF\n"},
        {"a cut character at the end", "ab\n\xE4\xB8"},
        {"an overlong form", "ab\n\xC0\xAF\n"},
        {"a surrogate", "ab\n\xED\xA0\x80\n"},
        {"a line over the budget", std::string(70'000, 'a') + "\nsecond\n"},
        {"a character at the budget", std::string(65'535, 'a') + "\xC3\xA9" + "tail\r\nnext"},
        {"a long second line", "short\n" + std::string(70'000, 'b') + "\n"},
        {"lines of the budget with crlf", std::string(65'536, 'c') + "\r\n" + std::string(65'537, 'd') + "\r\n"},
        {"lines up to the budget", lines_of(400, 200, "\r\n")},
    };
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> pages = {{1, 400}, {1, 1}, {2, 1}, {3, 2}, {2, 400}, {50, 400}};
    TempFolder folder;
    for (const auto& [name, text] : texts) {
        write_file(folder / "file.txt", text);
        const std::vector<std::size_t> pieces = text.size() < 1000 ? std::vector<std::size_t>{1, 2, 3, 5, 7, 4096}
                                                                   : std::vector<std::size_t>{7, 4099, 65'537, 1 << 20};
        for (std::size_t piece : pieces) {
            for (const auto& [offset, limit] : pages) {
                SCOPED_TRACE(name + ", pieces of " + std::to_string(piece) + ", offset " +
                             std::to_string(offset) + ", limit " + std::to_string(limit));
                auto page = qv::tools::read_utf8_page(folder / "file.txt", offset, limit, piece);
                ASSERT_TRUE(page) << page.error().message();
                EXPECT_EQ(*page, whole_file_page(text, offset, limit));
            }
        }
    }
}

TEST(PagedRead, counts_every_line_break_wherever_it_is) {
    std::mt19937 random(11);
    TempFolder folder;
    // Lengths around the counters' blocks, and runs of line breaks long enough to overflow a
    // byte counter that is not summed in time.
    std::vector<std::string> texts = {std::string(20'000, '\n'), std::string(8'191, '\n') + "x"};
    for (std::size_t length : {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 4'097}) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i)
            text += random() % 3 == 0 ? '\n' : 'a';
        texts.push_back(text);
    }
    for (const auto& text : texts) {
        SCOPED_TRACE(text.size());
        const auto breaks = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
        const std::uint64_t lines = breaks + (text.back() == '\n' ? 0 : 1);
        EXPECT_EQ(qv::tools::read_line_page(text, 1, 1)["total_lines"], lines);
        write_file(folder / "file.txt", text);
        EXPECT_EQ((*qv::tools::read_utf8_page(folder / "file.txt", 1, 1))->at("total_lines"), lines);
    }
}

TEST(PagedRead, fails_like_the_whole_read) {
    TempFolder folder;
    auto missing = qv::tools::read_utf8_page(folder / "missing.txt", 1, 400);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    auto folder_itself = qv::tools::read_utf8_page(folder.path(), 1, 400);
    ASSERT_FALSE(folder_itself);
    EXPECT_EQ(folder_itself.error().message(), "Is a directory (os error 21)");
}

} // namespace
