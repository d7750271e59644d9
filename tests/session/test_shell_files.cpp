// The file commands end to end through `qv-device --shell`: a conversation, a backup and a
// download written in parts as the page writes them, checked against what is on disk (and
// against the system's own sha256sum), and a never-chosen file refused.
#include "tests/session/end_to_end_support.hpp"

#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>

using namespace qv::session::testing;
using nlohmann::json;
using qv::base::decode_base64;
using qv::base::encode_base64;

namespace {

// Reads byte for byte, white space included. A file that cannot be opened gives an empty string,
// so a comparison with expected content fails.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream closes on return, so the bytes are on disk before the shell is asked about them.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The first word that `sha256sum` prints for the file.
std::string sha256sum(const std::filesystem::path& path) {
    // The single quotes keep a path with spaces in one piece, so the path itself must not contain
    // one.
    const std::string command = "sha256sum '" + path.native() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "";
    // A SHA-256 digest is 64 hex digits, so the first word fits in the 127 bytes read even if a
    // long path after it is cut off.
    char buffer[128] = {};
    const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    std::string text(buffer, got);
    return text.substr(0, text.find(' '));
}

class ShellFiles : public ::testing::Test {
protected:
    // The paths below are built from one another as members are initialised, so folder, home and
    // downloads must stay in this order.
    TempFolder folder;
    std::filesystem::path home = folder.path() / "home";
    std::filesystem::path data = folder.path() / "data";
    std::filesystem::path downloads = home / "Downloads";
    std::unique_ptr<Child> shell;

    void SetUp() override {
        std::filesystem::create_directories(home / ".config");
        // The desktop's user-dirs setting names the Downloads folder.
        write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads.native() + "\"\n");
        // Started after the user-dirs file is written, so the setting is there from the beginning.
        // The home and XDG variables point into the temporary folder, which keeps the shell away
        // from the real user's files.
        shell = start_device(folder.path(), {"--shell"},
                             {"HOME=" + home.native(), "XDG_DATA_HOME=" + data.native(),
                              "XDG_CONFIG_HOME=" + (home / ".config").native(),
                              "XDG_CACHE_HOME=" + (home / ".cache").native()});
    }

    // Runs after each test, so every command sequence here must also leave the shell able to end
    // with 0.
    void TearDown() override {
        shell->signal(SIGTERM);
        EXPECT_EQ(shell->wait_exit(), 0);
    }

    // The call's answer: {"ok":…, "value":…}.
    json call(const std::string& command, json arguments) {
        return shell_command(*shell, next_id_, command, std::move(arguments));
    }
    // For commands that have to succeed; tests that expect a refusal use call() and look at "ok"
    // themselves. The failure text is cut at 300 characters because an answer can carry a megabyte
    // of base64.
    json value_of(const std::string& command, json arguments) {
        auto answer = call(command, arguments);
        EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump().substr(0, 300);
        return answer["value"];
    }

private:
    std::uint64_t next_id_ = 1;
};

// Repeatable bytes that look random: the same size and seed give the same text. The multiplication
// wraps at 32 bits, and the top byte is used because the low bits of such a generator repeat
// quickly. Seed 3 gives x = 1018897798, so the first byte is 60.
std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<char>(x >> 24);
    }
    return bytes;
}

TEST_F(ShellFiles, a_five_mebibyte_conversation_is_kept_digested_read_back_and_removed) {
    const std::string id = "7f3e2a10-1b2c-4d5e-8f90-a1b2c3d4e5f6";
    const json conv{{"account", "owner_1"}, {"id", id}};
    // Adds a command's own fields to a copy of the account and id, so conv stays usable on its
    // own.
    auto with = [&](json more) {
        json arguments = conv;
        arguments.update(more);
        return arguments;
    };
    std::string bytes = "QVCONV1\n{\"id\":\"" + id + "\",\"events\":1,\"title\":\"long\"}\n[1,\"user\",\"";
    // The 3 stands for the closing quote, bracket and newline added after the padding, which
    // brings the text to exactly five mebibytes.
    bytes += std::string(5 * 1'048'576 - bytes.size() - 3, 'z') + "\"]\n";
    ASSERT_EQ(bytes.size(), 5u * 1'048'576);

    EXPECT_EQ(value_of("conv_begin", conv), nullptr);
    std::uint64_t size = 0;
    // Five pieces of one mebibyte each. Every write answers with a size, and the last one must
    // equal the whole length, so it is a running total and not the size of the piece.
    for (std::size_t at = 0; at < bytes.size(); at += 1'048'576) {
        size = value_of("conv_write", with({{"data", encode_base64(bytes.substr(at, 1'048'576))}}));
    }
    EXPECT_EQ(size, bytes.size());
    auto kept = value_of("conv_end", with({{"ok", true}}));
    const auto file = data / "com.qvrozaz.Rozaz" / "conversations" / "owner_1" / (id + ".qvconv");
    EXPECT_EQ(kept["size"], bytes.size());
    // The expected digest comes from the system's tool reading the stored file, so it checks the
    // bytes on disk and not just the shell's own bookkeeping.
    EXPECT_EQ(kept["digest"], sha256sum(file));
    EXPECT_EQ(value_of("conv_digest", conv), kept);

    auto list = value_of("conv_list", {{"account", "owner_1"}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id);
    // The title comes from the JSON on the second line of the text, not from an argument of any
    // command.
    EXPECT_EQ(list[0]["head"]["title"], "long");
    EXPECT_EQ(value_of("conv_events", conv).size(), 1u);

    std::string back;
    for (;;) {
        // The bytes collected so far give the next offset. A read at the end answers with an empty
        // piece, and that is what stops the loop.
        auto piece = value_of("conv_read", with({{"offset", back.size()}, {"len", 1'048'576}}));
        auto decoded = decode_base64(piece.get<std::string>());
        ASSERT_TRUE(decoded);
        if (decoded->empty()) break;
        back.append(decoded->begin(), decoded->end());
    }
    // Compared inside EXPECT_TRUE so that a failure does not print both five-mebibyte strings.
    EXPECT_TRUE(back == bytes);

    EXPECT_EQ(value_of("conv_remove", conv), nullptr);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(value_of("conv_list", {{"account", "owner_1"}}), json::array());
}

TEST_F(ShellFiles, a_backup_is_listed_newest_first_read_back_and_removed) {
    const auto dir = folder.path() / "backups";
    std::filesystem::create_directories(dir);
    write_file(dir / "qv-backup-20250101-000000.tgz", "older");
    write_file(dir / "qv-backup-20250102-120000.tgz", "old");
    const std::string name = "qv-backup-20250103-010203.tgz";
    // The 17 extra bytes force a fourth, short piece, so the end does not fall on a piece
    // boundary.
    const std::string bytes = pattern_bytes(3 * 1'048'576 + 17, 3);
    for (std::size_t at = 0; at < bytes.size(); at += 1'048'576) {
        // "first" is true for offset 0 alone; the later pieces continue the same file.
        EXPECT_EQ(value_of("backup_append", {{"dir", dir.native()}, {"name", name},
                                             {"data", encode_base64(bytes.substr(at, 1'048'576))},
                                             {"first", at == 0}}),
                  nullptr);
    }
    EXPECT_EQ(value_of("backup_finish", {{"dir", dir.native()}, {"name", name}}), bytes.size());
    auto list = value_of("backup_list", {{"dir", dir.native()}});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (json{{"name", name}, {"size", bytes.size()}}));
    EXPECT_EQ(list[1]["name"], "qv-backup-20250102-120000.tgz");
    EXPECT_EQ(list[2]["name"], "qv-backup-20250101-000000.tgz");

    std::string back;
    // The answer is a pair of data and an end flag, so no empty read is needed here. The 3145745
    // bytes take three reads of 1000000 and one of 145745, which cut the file at other places than
    // the writes did.
    for (bool last = false; !last;) {
        auto pair = value_of("backup_read", {{"dir", dir.native()}, {"name", name},
                                             {"offset", back.size()}, {"len", 1'000'000}});
        auto decoded = decode_base64(pair[0].get<std::string>());
        ASSERT_TRUE(decoded);
        back.append(decoded->begin(), decoded->end());
        last = pair[1].get<bool>();
    }
    EXPECT_TRUE(back == bytes);
    EXPECT_EQ(value_of("backup_remove", {{"dir", dir.native()}, {"name", name}, {"part", false}}), nullptr);
    // The two backups that were put there directly remain.
    EXPECT_EQ(value_of("backup_list", {{"dir", dir.native()}}).size(), 2u);
}

TEST_F(ShellFiles, a_download_takes_a_free_name_beside_an_existing_file) {
    std::filesystem::create_directories(downloads);
    write_file(downloads / "report.pdf", "mine");
    const std::string bytes = pattern_bytes(1'500'000, 7);
    // The name carries a folder part, yet the file ends up directly in Downloads, so just the last
    // part of the name counts.
    EXPECT_EQ(value_of("download_begin", {{"id", "d1"}, {"name", "files/report.pdf"}}), nullptr);
    EXPECT_EQ(value_of("download_write", {{"id", "d1"}, {"data", encode_base64(bytes.substr(0, 1'048'576))}}), 1'048'576);
    // The answer is the total so far: 1048576 after the first piece, and 1500000 after the
    // remaining 451424 bytes.
    EXPECT_EQ(value_of("download_write", {{"id", "d1"}, {"data", encode_base64(bytes.substr(1'048'576))}}), bytes.size());
    // "report.pdf" is taken, so the number goes before the extension, and the path actually used
    // is returned.
    EXPECT_EQ(value_of("download_end", {{"id", "d1"}, {"ok", true}}), (downloads / "report (1).pdf").native());
    EXPECT_EQ(read_file(downloads / "report.pdf"), "mine");
    EXPECT_TRUE(read_file(downloads / "report (1).pdf") == bytes);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(downloads)) names.push_back(entry.path().filename());
    // Directory order is unspecified, so the names are sorted; a space sorts before a dot, which
    // puts "report (1).pdf" first. The exact list also shows that no partial file stays behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"report (1).pdf", "report.pdf"}));
}

TEST_F(ShellFiles, a_file_never_dropped_or_picked_is_refused_and_dialogs_answer_as_cancelled) {
    const auto secret = folder.path() / "secret.txt";
    write_file(secret, "secret");
    // A refusal is an ordinary answer with "ok" false and the reason as its value. The file exists
    // and is readable, so the refusal is not about a missing file.
    EXPECT_EQ(call("file_read", {{"path", secret.native()}, {"offset", 0}, {"len", 10}}),
              (json{{"ok", false}, {"value", "this file was not dropped or chosen here"}}));
    EXPECT_EQ(call("file_stat", {{"path", secret.native()}})["value"], "this file was not dropped or chosen here");
    EXPECT_EQ(value_of("pick_files", json::object()), json::array());
    // Asked again after the file dialog, because a cancelled choice must not open up any file.
    EXPECT_EQ(call("file_read", {{"path", secret.native()}, {"offset", 0}, {"len", 10}})["ok"], false);
    EXPECT_EQ(value_of("pick_folder", json::object()), nullptr);
    // Null stands for a cancelled single choice, while the picker for several files answers with
    // an empty array.
    EXPECT_EQ(value_of("save_text", {{"name", "chat.md"}, {"text", "x"}}), nullptr);
}

} // namespace
