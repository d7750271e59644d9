/*
 * Takes one screen picture per call through a step that the program installs beforehand. The tool
 * copies the installed step, then a job on the blocking pool makes a private folder, lets the step
 * fill the file in it, reads the bytes back, and answers them in base64 with the size found in the
 * JPEG headers. The folder object owns the files on disk, so leaving the job by any return removes
 * them. The installed step is the only state that calls share, and a mutex guards it.
 */
#include "core/tools/screen.hpp"

#include "base/base64.hpp"
#include "base/os_error.hpp"
#include "core/tools/on_pool.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <unistd.h>

namespace qv::tools {
namespace {

constexpr std::string_view reading_text = "reading the screen picture";
constexpr std::string_view empty_text = "the screen picture came out empty";

std::mutex step_mutex;
ScreenCaptureStep installed_step;

// Returns a copy, so the mutex is not held while a capture waits for the desktop, and installing
// another step does not disturb a call that already has its own.
ScreenCaptureStep current_step() {
    std::lock_guard lock(step_mutex);
    return installed_step;
}

std::filesystem::path temporary_folder() {
    // A TMPDIR that is set but empty counts as unset; it would otherwise give a path relative to
    // the current directory.
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// A folder only this user can enter, made for one picture and removed with it whatever
// happens, so two captures never share a file and no other user can swap one in.
class PictureFolder {
public:
    static Result<PictureFolder> create() {
        std::string pattern = (temporary_folder() / "qavo-screen-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr)
            return fail(base::os_error(errno).with_context("making a folder for the screen picture"));
        // The object takes over the folder before the file is made, so a failure of mkstemps below
        // still removes the folder.
        PictureFolder folder(pattern);
        std::string file = pattern + "/screen-XXXXXX.jpg";
        // The 4 is the length of ".jpg": mkstemps needs it to find the X characters before the
        // suffix.
        const int fd = ::mkstemps(file.data(), 4);
        if (fd < 0)
            return fail(base::os_error(errno).with_context("making a file for the screen picture"));
        ::close(fd);
        folder.picture_ = file;
        return folder;
    }
    // The source is left with an empty folder_, which its destructor reads as nothing to remove.
    // Without that, moving the object out of create() could delete the picture's folder while it
    // is still in use.
    PictureFolder(PictureFolder&& other) noexcept
        : folder_(std::exchange(other.folder_, {})), picture_(std::move(other.picture_)) {}
    PictureFolder& operator=(PictureFolder&&) = delete;
    ~PictureFolder() {
        if (folder_.empty()) return;
        std::error_code ignored;
        // The overload with an error code is used because an exception must not leave a
        // destructor; a failed removal is ignored.
        std::filesystem::remove_all(folder_, ignored);
    }
    const std::filesystem::path& picture() const { return picture_; }

private:
    explicit PictureFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
    std::filesystem::path picture_;
};

Result<std::string> read_picture(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::string(reading_text));
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return fail(std::string(reading_text));
    return bytes;
}

Result<nlohmann::json> capture(const ScreenCaptureStep& step) {
    auto folder = PictureFolder::create();
    if (!folder) return fail(folder.error());
    // The step writes to the path by name, so success here says nothing about the content; the
    // checks below catch a file that is unreadable or still empty.
    if (auto captured = step(folder->picture()); !captured) return fail(captured.error());
    auto picture = read_picture(folder->picture());
    if (!picture) return fail(picture.error());
    if (picture->empty()) return fail(std::string(empty_text));
    // A picture whose size cannot be found is still answered, with width and height 0.
    const PictureSize size = jpeg_size(*picture).value_or(PictureSize{});
    return nlohmann::json{{"base64", base::encode_base64(*picture)},
                          {"height", size.height},
                          {"media_type", "image/jpeg"},
                          {"width", size.width}};
}

// The bytes 0x04 0x38 give 4 * 256 + 56 = 1080. The cast to unsigned char keeps bytes from 0x80 up
// from turning negative. The caller makes sure that at + 1 is inside the bytes.
std::uint16_t big_endian_16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

} // namespace

void set_screen_capture_step(ScreenCaptureStep step) {
    std::lock_guard lock(step_mutex);
    installed_step = std::move(step);
}

std::optional<PictureSize> jpeg_size(std::string_view bytes) {
    const std::size_t n = bytes.size();
    // Skips the two-byte start-of-image marker without checking it.
    std::size_t i = 2;
    // The furthest byte read in a round is i + 8, the low byte of the width, so this bound keeps
    // the reads inside.
    while (i + 9 < n) {
        if (static_cast<unsigned char>(bytes[i]) != 0xFF) return std::nullopt;
        const auto marker = static_cast<unsigned char>(bytes[i + 1]);
        // C0..CF are frame headers, except the Huffman tables (C4) and the arithmetic coding
        // conditioning (C8, CC), which are ordinary segments.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return PictureSize{.width = big_endian_16(bytes, i + 7),
                               .height = big_endian_16(bytes, i + 5)};
        // The length field counts its own two bytes but not the marker's, hence the extra 2: a
        // segment at 2 with length 16 leads to 20. Even a length of 0 moves on by 2, so the loop
        // ends.
        i += 2 + big_endian_16(bytes, i + 2);
    }
    return std::nullopt;
}

boost::asio::awaitable<ToolOutcome> screen_capture(ToolContext, nlohmann::json, ToolCallOptions) {
    ScreenCaptureStep step = current_step();
    if (!step) co_return fail(std::string(screen_not_offered_text));
    // The capture may wait for the desktop, and the encoding is CPU work: both on the
    // blocking pool.
    auto job = [step = std::move(step)] { return capture(step); };
    auto outcome = co_await on_pool(std::move(job));
    if (!outcome) co_return fail(outcome.error());
    co_return std::move(*outcome);
}

} // namespace qv::tools
