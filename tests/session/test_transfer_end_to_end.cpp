// Chunked transfer end to end: the independent fake service sends a file of random bytes to
// qv-device with bytes_put, part by part with Python's own base64 and SHA-256, and fetches it
// back with bytes_get; one part arrives damaged and is sent again; a transfer is cut after two
// parts (the connection closes) and, once the device is back, resumes from the "next" the
// device reports.
#include "tests/session/end_to_end_support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <random>

using namespace qv::session::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t mib = 1'048'576;
// Five whole parts of 1 MiB, so the last part starts at 4 MiB and no part is shorter than the
// others.
constexpr std::size_t file_size = 5 * mib;

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the raw digest bytes, not hexadecimal text. They are only compared with each other, and
// a mismatch prints 32 bytes instead of megabytes of random data.
std::string sha256_of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

void write_random_file(const fs::path& path, std::size_t size, unsigned seed) {
    // The same seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before anything reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The transfer events the service recorded, in order.
std::vector<json> transfer_events(const FakeService& service) {
    std::vector<json> events;
    // value() with a default lets entries without an "event" key be skipped instead of throwing.
    for (auto& entry : service.record())
        if (entry.value("event", "") == "transfer") events.push_back(entry);
    return events;
}

bool ended(const json& entry, const std::string& tool) {
    return entry.value("event", "") == "transfer_end" && entry.value("tool", "") == tool;
}

// root is the folder the device serves and local belongs to the service's side. Keeping them apart
// means that a file found in the other folder came through the transfer.
class TransferEndToEnd : public ::testing::Test {
protected:
    TempFolder folder;
    fs::path root = fs::canonical(folder.path()) / "root";
    fs::path local = fs::canonical(folder.path()) / "local";

    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(local);
    }

    std::unique_ptr<Child> device(const FakeService& service) {
        // The port is read from the service, so the service has to be constructed before the
        // device.
        return start_device(folder.path(), {"--url", "ws://127.0.0.1:" + std::to_string(service.port()),
                                            "--root", root.string(), "--step-ms", "20"});
    }

    static void stop(Child& device) {
        device.signal(SIGTERM);
        EXPECT_EQ(device.wait_exit(), 0);
    }
};

TEST_F(TransferEndToEnd, a_5_mib_file_goes_up_in_parts_with_a_damaged_part_sent_again_and_comes_back_equal) {
    write_random_file(local / "original.bin", file_size, 20);
    ServiceOptions options;
    // The steps after login run in order, the upload and then the download of the same file. Each
    // part sent takes the next id from first_id, and "damage" lists the part indexes to spoil on
    // their first sending.
    options.script = {
        {"record_limit", 4096},
        {"after_login",
         {{{"put_file",
            {{"source", (local / "original.bin").string()}, {"path", "up/random.bin"}, {"first_id", 100},
             {"damage", {2}}}}},
          {{"get_file", {{"path", "up/random.bin"}, {"into", (local / "fetched.bin").string()}, {"first_id", 200}}}}}}};
    FakeService service(folder.path(), options);
    auto device = this->device(service);
    // The download is the later step, so its end means that the upload is over too.
    ASSERT_TRUE(service.wait_record([](const json& entry) { return ended(entry, "bytes_get"); },
                                    std::chrono::seconds(110)));
    stop(*device);

    const std::string original = file_bytes(local / "original.bin");
    EXPECT_EQ(sha256_of(file_bytes(root / "up/random.bin")), sha256_of(original));
    EXPECT_EQ(sha256_of(file_bytes(local / "fetched.bin")), sha256_of(original));
    // The partial file kept beside the target during an upload must be gone once the file is
    // complete.
    EXPECT_FALSE(fs::exists(root / "up/.random.bin.qvpart"));

    std::vector<json> puts, gets;
    for (auto& event : transfer_events(service)) (event["tool"] == "bytes_put" ? puts : gets).push_back(event);
    // Parts 0, 1, the damaged 2, 2 again, 3 and the last, 4.
    ASSERT_EQ(puts.size(), 6u);
    std::vector<std::uint64_t> offsets;
    for (auto& put : puts) offsets.push_back(put["offset"]);
    // 2 MiB appears twice because the damaged part did not move the transfer forward, so the same
    // offset is sent again.
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, mib, 2 * mib, 2 * mib, 3 * mib, 4 * mib}));
    EXPECT_EQ(puts[2]["damaged"], true);
    // Ids count sendings, not parts: the damaged part 2 has id 102, its repeat 103 and the last
    // part 105.
    EXPECT_EQ(puts[2]["answer"], (json{{"id", 102},
                                       {"error", {{"code", -1}, {"message", "a part arrived damaged; send it again"}}}}));
    EXPECT_EQ(puts[3]["answer"], (json{{"id", 103}, {"result", {{"next", 3 * mib}}}}));
    // Only the last part is answered with the path and the total size. The accepted part before it
    // was answered with the next offset.
    EXPECT_EQ(puts[5]["answer"], (json{{"id", 105}, {"result", {{"path", "up/random.bin"}, {"written", file_size}}}}));

    ASSERT_EQ(gets.size(), 5u);
    // Part i starts at i MiB and reports the full file size, and "last" is true only for part 4,
    // which starts at 4 MiB and ends at 5.
    for (std::size_t i = 0; i < gets.size(); ++i) {
        EXPECT_EQ(gets[i]["sum_ok"], true) << i;
        EXPECT_EQ(gets[i]["answer"]["result"]["offset"], i * mib) << i;
        EXPECT_EQ(gets[i]["answer"]["result"]["size"], file_size) << i;
        EXPECT_EQ(gets[i]["answer"]["result"]["last"], i == 4) << i;
    }
}

TEST_F(TransferEndToEnd, a_transfer_cut_after_two_parts_resumes_from_the_next_the_device_reports) {
    write_random_file(local / "original.bin", file_size, 21);
    // Two parts are sent, offsets 0 and 1 MiB, which leaves the device waiting for offset 2 MiB
    // when the connection closes.
    const json first_part = {{"source", (local / "original.bin").string()}, {"path", "cut.bin"},
                             {"first_id", 100}, {"stop_after", 2}};
    // After the cut the service has lost count: it offers part 4, and the device names the
    // offset it really needs.
    const json resumed = {{"source", (local / "original.bin").string()}, {"path", "cut.bin"},
                          {"first_id", 300}, {"start_at", 4 * mib}};
    ServiceOptions options;
    // Each entry scripts one connection in turn: the first sends two parts and closes, and the
    // second takes up the same path after the device has reconnected.
    options.script = {{"sessions",
                       {{{"record_limit", 4096}, {"after_login", {{{"put_file", first_part}}, {{"close", 1000}}}}},
                        {{"record_limit", 4096}, {"after_login", {{{"put_file", resumed}}}}}}}};
    FakeService service(folder.path(), options);
    auto device = this->device(service);
    // The connection number is checked so that only the end of the resumed transfer counts. An
    // entry without one gets -1 and never matches.
    ASSERT_TRUE(service.wait_record(
        [](const json& entry) { return ended(entry, "bytes_put") && entry.value("conn", -1) == 1; },
        std::chrono::seconds(110)));
    stop(*device);

    auto events = transfer_events(service);
    // Two parts before the cut, one offer at the wrong offset, then the three parts at 2, 3 and 4
    // MiB.
    ASSERT_EQ(events.size(), 2u + 1u + 3u);
    EXPECT_EQ(events[1]["answer"]["result"], (json{{"next", 2 * mib}}));
    EXPECT_EQ(events[1]["conn"], 0);
    // The gap: nothing written, the device names where to go on.
    EXPECT_EQ(events[2]["conn"], 1);
    EXPECT_EQ(events[2]["offset"], 4 * mib);
    // The wrong offset is answered with a normal result and not an error, and the same "next" as
    // before the cut shows that the received parts were kept across the connections.
    EXPECT_EQ(events[2]["answer"], (json{{"id", 300}, {"result", {{"next", 2 * mib}}}}));
    EXPECT_EQ(events[3]["offset"], 2 * mib);
    EXPECT_EQ(events[5]["answer"]["result"], (json{{"path", "cut.bin"}, {"written", file_size}}));
    // Equal digests show that the parts from both connections were joined without a gap or an
    // overlap.
    EXPECT_EQ(sha256_of(file_bytes(root / "cut.bin")), sha256_of(file_bytes(local / "original.bin")));
    EXPECT_FALSE(fs::exists(root / ".cut.bin.qvpart"));
}

} // namespace
