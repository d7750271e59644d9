/*
 * Checks the commands through which the window reaches the user's files. file_stat and file_read
 * serve only paths remembered from a drop or a dialog, read_attachment loads images by extension,
 * and the pick and save commands go through the application's dialogs. Commands that answer at
 * once are called through the fixture's helpers; the others go through call_task, which waits for
 * the answer. The remembered paths belong to the process and not to a context, so a file picked
 * through one context can be read through another.
 */
#include "desktop/remembered_paths.hpp"

#include "base/base64.hpp"
#include "runtime/runtime.hpp"
#include "tests/desktop/file_command_support.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <sys/stat.h>

using nlohmann::json;
using qv::base::encode_base64;
using qv::desktop::FileDialogRequest;
using qv::desktop::remembered_paths;
using namespace qv::test;

namespace {

// These texts are compared in full, so a change of wording in the commands has to be made here
// too. The number is the system's error code, 2 for a missing file on Linux.
const std::string missing_file = "No such file or directory (os error 2)";
const std::string not_chosen = "this file was not dropped or chosen here";
const std::string folder_refused = "a folder cannot be sent; compress it first";

class UserFiles : public ::testing::Test {
protected:
    TempDir dir;
    qv::desktop::CommandContext context;
    json ok(const std::string& command, json arguments) { return ok_value(context, command, arguments); }
    std::string fail(const std::string& command, json arguments) { return refusal(context, command, arguments); }
    // Offset and length are unsigned 64-bit values, so the tests can go right up to UINT64_MAX.
    json read(const std::string& path, std::uint64_t offset, std::uint64_t len) {
        return {{"path", path}, {"offset", offset}, {"len", len}};
    }
};

TEST_F(UserFiles, only_dropped_or_picked_files_are_served) {
    const auto notes = dir / "notes.txt";
    write_file(notes, "hello");
    const std::string base = dir.path().native();
    // The file exists and could be read, so this refusal comes only from its path not being
    // remembered yet.
    EXPECT_EQ(fail("file_stat", {{"path", notes.native()}}), not_chosen);
    remembered_paths().add({notes.native()});
    EXPECT_EQ(ok("file_stat", {{"path", notes.native()}}), (json{{"name", "notes.txt"}, {"size", 5}}));
    // A doubled slash and a "." part are smoothed out before the path is looked up. Letter case
    // still counts, and a ".." part is refused even where it leads back to the same file.
    EXPECT_EQ(ok("file_stat", {{"path", base + "//notes.txt"}}), (json{{"name", "notes.txt"}, {"size", 5}}));
    EXPECT_EQ(ok("file_read", read(base + "/./notes.txt", 0, 100)), encode_base64("hello"));
    EXPECT_EQ(fail("file_read", read(base + "/Notes.txt", 0, 100)), not_chosen);
    EXPECT_EQ(fail("file_read", read(base + "/x/../notes.txt", 0, 100)), not_chosen);

    // A folder, a FIFO (which must not hang the open), a file deleted since, and a symbolic
    // link put in a remembered file's place.
    const auto folder = dir / "folder";
    std::filesystem::create_directory(folder);
    const auto fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto gone = dir / "gone.txt";
    const auto swapped = dir / "swapped.txt";
    write_file(dir / "secret", "secret");
    // The target exists and is readable, so the error expected below shows that the link itself
    // was not followed: Linux reports that as error 40.
    std::filesystem::create_symlink(dir / "secret", swapped);
    // gone.txt was never written, which looks the same to the command as a file deleted after it
    // was chosen.
    remembered_paths().add({folder.native(), fifo.native(), gone.native(), swapped.native()});
    EXPECT_EQ(fail("file_stat", {{"path", folder.native()}}), folder_refused);
    // The trailing slash still matches the remembered folder. The FIFO below gets the same text,
    // since neither is a regular file.
    EXPECT_EQ(fail("file_read", read(folder.native() + "/", 0, 1)), folder_refused);
    EXPECT_EQ(fail("file_read", read(fifo.native(), 0, 1)), folder_refused);
    EXPECT_EQ(fail("file_stat", {{"path", gone.native()}}), missing_file);
    EXPECT_EQ(fail("file_read", read(swapped.native(), 0, 100)), "Too many levels of symbolic links (os error 40)");
}

TEST_F(UserFiles, reads_are_capped_at_one_mebibyte_and_empty_at_the_end) {
    std::string bytes(3'000'000, '\0');
    // Stepping by 31 makes neighbouring bytes differ, so a read that starts slightly off gives
    // different data.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
    const auto big = dir / "big.bin";
    write_file(big, bytes);
    remembered_paths().add({big.native()});
    struct Case {
        std::uint64_t offset, len;
        std::string want;
    };
    // A request for 5,000,000 bytes is cut to 1,048,576, and 100 bytes asked for at 2,999,990 give
    // the 10 that are left. A read at or past the end is empty, not an error, which is how a
    // reader knows it has finished. With UINT64_MAX, offset plus length would wrap round to 9, so
    // the end cannot be found by plain addition.
    const std::vector<Case> cases = {
        {0, 5'000'000, bytes.substr(0, 1'048'576)},
        {2'999'990, 100, bytes.substr(2'999'990)},
        {10, 0, ""},
        {3'000'000, 10, ""},
        {4'000'000, 10, ""},
        {UINT64_MAX, 10, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ok("file_read", read(big.native(), c.offset, c.len)), encode_base64(c.want)) << c.offset;
    EXPECT_EQ(ok("file_stat", {{"path", big.native()}})["size"], 3'000'000);
}

// An application whose dialogs answer what the test set, recording what was asked.
class ScriptedDialogs : public qv::desktop::ApplicationHandle {
public:
    explicit ScriptedDialogs(qv::desktop::FileDialogAnswer answer) : answer_(std::move(answer)) {}
    // Answers before it returns. The callback runs after the lock is released, because it may lead
    // back to this object, and a std::mutex must not be locked twice by one thread.
    void show_file_dialog(FileDialogRequest request, qv::desktop::FileDialogDone done) override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(request);
        }
        done(answer_);
    }
    // Returns a copy made under the lock, so the caller can look through it while further dialogs
    // are recorded.
    std::vector<FileDialogRequest> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    // Set once by the constructor and only read after that, so it needs no lock.
    qv::desktop::FileDialogAnswer answer_;
    std::mutex mutex_;
    std::vector<FileDialogRequest> asked_;
};

// For commands that do not answer within the dispatch call itself. Each test that uses it creates
// a Runtime first. The result is empty if no answer came.
std::optional<qv::desktop::Answer> call_task(const qv::desktop::CommandContext& context,
                                             const std::string& command, json arguments) {
    Answers answers;
    qv::desktop::dispatch(context, command, std::move(arguments), answers.reply());
    return answers.wait(0);
}

TEST_F(UserFiles, attachments_are_images_by_extension_up_to_five_mebibytes) {
    qv::runtime::Runtime runtime;
    const auto shot = dir / "shot.PNG";
    write_file(shot, "png");
    auto answer = call_task(context, "read_attachment", {{"path", shot.native()}});
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value, (json{{"media_type", "image/png"}, {"data", encode_base64("png")}}));
    // None of these files exists, so the answer shows that the extension is checked before the
    // file is opened. Only the last extension counts, and ".png" is a name without one.
    for (const std::string name : {"a.jpe", "README", ".png", "x.png.txt"}) {
        answer = call_task(context, "read_attachment", {{"path", (dir / name).native()}});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value, "not an image") << name;
    }
    // Letter case is ignored, and both spellings of the JPEG extension give the same media type.
    const std::vector<std::pair<std::string, std::string>> types = {
        {"a.jpg", "image/jpeg"}, {"a.JPEG", "image/jpeg"}, {"a.webp", "image/webp"}, {"a.gif", "image/gif"}};
    for (const auto& [name, type] : types) {
        write_file(dir / name, "i");
        answer = call_task(context, "read_attachment", {{"path", (dir / name).native()}});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value["media_type"], type) << name;
    }
    answer = call_task(context, "read_attachment", {{"path", (dir / "missing.gif").native()}});
    EXPECT_EQ(answer->value, missing_file);
    // Exactly 5 MiB is still accepted; one byte more, below, is refused.
    write_file(dir / "x.gif", std::string(5'242'880, 'g'));
    answer = call_task(context, "read_attachment", {{"path", (dir / "x.gif").native()}});
    EXPECT_TRUE(answer->ok);
    // 5,242,880 is 1,747,626 groups of three bytes with two left over. Each group becomes four
    // characters and the rest is padded to four more, 6,990,508 in all.
    EXPECT_EQ(answer->value["data"].get<std::string>().size(), 5'242'880u / 3 * 4 + 4);
    write_file(dir / "y.gif", std::string(5'242'881, 'g'));
    answer = call_task(context, "read_attachment", {{"path", (dir / "y.gif").native()}});
    EXPECT_EQ(answer->value, "larger than 5 MB");
}

// Without an application handle nothing can be shown, so each command answers as if the user had
// cancelled: an empty list for files, null for the others. The name given to save_text is a full
// path inside the test folder, so a file written without asking would be found there.
TEST_F(UserFiles, dialogs_answer_as_cancelled_without_a_window) {
    qv::runtime::Runtime runtime;
    EXPECT_EQ(call_task(context, "pick_files", json::object())->value, json::array());
    EXPECT_EQ(call_task(context, "pick_folder", json::object())->value, nullptr);
    EXPECT_EQ(call_task(context, "save_text", {{"name", (dir / "x.md").native()}, {"text", "t"}})->value, nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(UserFiles, picked_files_become_readable_and_save_writes_the_chosen_file) {
    qv::runtime::Runtime runtime;
    const auto picked = dir / "picked.txt";
    write_file(picked, "picked");
    const auto saved = dir / "saved.md";
    // Longer than the text saved over it, so the comparison further down also shows that nothing
    // of the old contents is left behind.
    write_file(saved, "a longer old text");
    auto dialogs = std::make_shared<ScriptedDialogs>(std::vector<std::string>{picked.native(), saved.native()});
    qv::desktop::CommandContext with_window{nullptr, dialogs};
    EXPECT_EQ(fail("file_read", read(picked.native(), 0, 10)), not_chosen);
    EXPECT_EQ(call_task(with_window, "pick_files", json::object())->value,
              json::array({picked.native(), saved.native()}));
    EXPECT_EQ(ok("file_read", read(picked.native(), 0, 10)), encode_base64("picked"));
    // The dialog answers with two paths, and the folder command takes the first.
    EXPECT_EQ(call_task(with_window, "pick_folder", json::object())->value, picked.native());

    auto only_saved = std::make_shared<ScriptedDialogs>(std::vector<std::string>{saved.native()});
    qv::desktop::CommandContext save_window{nullptr, only_saved};
    // The filter follows the suggested name, and here letter case matters: "chat.html" asks for
    // HTML, while "chat.HTML" falls back to Markdown. The file written is the one the dialog
    // returned, whatever name was suggested.
    for (const std::string name : {"chat.HTML", "chat.html"}) {
        EXPECT_EQ(call_task(save_window, "save_text", {{"name", name}, {"text", "# new"}})->value, saved.native());
    }
    EXPECT_EQ(read_file(saved), "# new");
    const auto asked = only_saved->asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].kind, FileDialogRequest::Kind::save);
    EXPECT_EQ(asked[0].suggested_name, "chat.HTML");
    EXPECT_EQ(asked[0].filter_label, "Markdown");
    EXPECT_EQ(asked[0].filter_extension, "md");
    EXPECT_EQ(asked[1].filter_label, "HTML");
    EXPECT_EQ(asked[1].filter_extension, "html");

    // A dialog that fails counts as cancelled when picking. Saving passes the error on instead,
    // because the user would otherwise believe the text had been written.
    auto broken = std::make_shared<ScriptedDialogs>(std::unexpected(std::string("no portal")));
    qv::desktop::CommandContext broken_window{nullptr, broken};
    EXPECT_EQ(call_task(broken_window, "pick_files", json::object())->value, json::array());
    EXPECT_EQ(call_task(broken_window, "pick_folder", json::object())->value, nullptr);
    auto failed = call_task(broken_window, "save_text", {{"name", "a"}, {"text", "t"}});
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->value, "no portal");
}

} // namespace
