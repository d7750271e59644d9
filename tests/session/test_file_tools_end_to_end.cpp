// The file tools end to end: the independent fake service sends "tools/list" and "tools/call"
// requests to `qv-device --shell` (the shell's commands and events over standard streams, the
// device session and the built-in tools exactly as the window runs them). Every answer the
// service records is compared whole, the files on disk are checked afterwards, and the shell's
// "qavo-activity" events must name each write call exactly once and no read call.
#include "tests/session/end_to_end_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

using namespace qv::session::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Uses the system clock, since the result is compared with the "at" times written by another
// process; a steady clock has no agreed starting point for that.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// The bytes go out by the string's length, so embedded NULs and "\r\n" arrive unchanged. The
// temporary stream closes at the end of the statement, so the file is complete when this returns.
// An existing file is replaced; the parent folder must exist.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened gives nullopt, which differs from an empty file, so a comparison
// with the expected text fails cleanly when the file was never written.
std::optional<std::string> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ends the refusal of a read outside the project folder when the request grants no wider access.
// Calls 6, 7 and 8 expect it for a missing level, for "FULL" and for the number 2, so only the
// exact level names count.
const std::string level_0_suffix = ": this employee may only reach the project folder (the administrator sets this)";
// Ends the refusal of a write outside the folder. It applies below "full" access, and with "full"
// too while the write switch is on (calls 19 and 20).
const std::string writes_suffix = ": writes stay in the project folder for this employee";
const std::string declined =
    "the device owner declined this fs_write call; do not retry it \xE2\x80\x94 continue another way or say what you need and why";

// One "tools/call" and what the device must answer. `access` null: the request has none.
struct Call {
    // The tables below fill these fields by position, so their order must not change.
    std::uint64_t id;
    std::string tool;
    json arguments;
    // Kept as JSON and not as a string, so that a row can also send a value of the wrong type,
    // such as 2.
    json access;
    json answer;           // {"result": R} or {"error": message}
    json previous = nullptr; // an fs_write's text of the file before the call, for its activity
};

json result(json value) { return json{{"result", std::move(value)}}; }
// Holds the message alone; expected_answer adds the code -1 around it.
json error(std::string message) { return json{{"error", std::move(message)}}; }

// Beside the shared request_step, which a local overload would hide otherwise.
using qv::session::testing::request_step;

json request_step(const Call& call) {
    json params = {{"name", call.tool}, {"arguments", call.arguments}};
    // A null level leaves the "access" key out altogether instead of sending it as null.
    if (!call.access.is_null()) params["access"] = call.access;
    return request_step(call.id, "tools/call", std::move(params));
}

// The JSON-RPC answer the device must send for `call`.
json expected_answer(const Call& call) {
    if (call.answer.contains("result")) return json{{"id", call.id}, {"result", call.answer["result"]}};
    return json{{"id", call.id}, {"error", {{"code", -1}, {"message", call.answer["error"]}}}};
}

// Decides which calls must leave an activity record; refused writes count as well.
bool writes(const Call& call) { return call.tool == "fs_write" || call.tool == "fs_edit"; }

// The activity record of a write call, without its time.
json expected_activity(const Call& call) {
    // The path is expected as the caller sent it, not resolved. A refused call gains an "error"
    // key, which a successful one lacks altogether. For fs_edit, "old" and "new" are the snippets
    // and not the whole file, and a refused edit has "replaced" as null.
    const bool ok = call.answer.contains("result");
    json record = {{"id", call.id}, {"ok", ok}, {"path", call.arguments["path"]}, {"root", ""}, {"tool", call.tool}};
    if (!ok) record["error"] = call.answer["error"];
    if (call.tool == "fs_write") {
        // Null unless the row gives the earlier text. Call 17 expects "top secret\n"; call 16,
        // refused for the same file, expects null.
        record["old"] = call.previous;
        record["new"] = call.arguments["text"];
    } else {
        record["old"] = call.arguments["old_text"];
        record["new"] = call.arguments["new_text"];
        record["replaced"] = ok ? call.answer["result"]["replaced"] : json();
    }
    return record;
}

ServiceOptions script_of(json steps) {
    ServiceOptions options;
    options.script = {{"after_login", std::move(steps)}};
    return options;
}

// The device's plane-1 answers by id; an id answered twice is reported.
std::map<std::uint64_t, json> answers_by_id(const FakeService& service) {
    std::map<std::uint64_t, json> answers;
    for (const auto& frame : service.frames(0)) {
        // Plane-0 frames, such as the echoes the tests use as signals, are passed over; a frame
        // without a plane reads as -1 and is passed over too.
        if (frame.value("plane", -1) != 1) continue;
        const auto id = frame["json"]["id"].get<std::uint64_t>();
        EXPECT_FALSE(answers.contains(id)) << "answered twice: " << id;
        // The whole frame is kept, not just its JSON, because expect_answer also checks its "size"
        // and "compressed" fields.
        answers[id] = frame;
    }
    return answers;
}

// Checks the recorded frame of an answer: the same JSON value, written compactly.
void expect_answer(const std::map<std::uint64_t, json>& answers, const json& want) {
    const auto id = want["id"].get<std::uint64_t>();
    auto found = answers.find(id);
    ASSERT_NE(found, answers.end()) << "no answer to " << id;
    EXPECT_EQ(found->second["json"], want) << "answer to " << id;
    // `dump()` writes no spaces, so a longer frame means padding. For example,
    // {"id":3,"result":{"written":3}} must be 31 bytes. The order of keys does not change the
    // length, so it is not tested here.
    EXPECT_EQ(found->second["size"], want.dump().size()) << "answer to " << id << " is not compact";
    EXPECT_EQ(found->second["compressed"], false);
}

// The catalogue of built-in tools in its order; "tools/list" gives these rows, in this order,
// for the tools the device has.
const std::vector<std::pair<std::string, std::string>>& catalogue() {
    // A function-local static is built once and lives to the end of the program, so iterators from
    // separate calls of catalogue() belong to the same vector and may be compared.
    static const std::vector<std::pair<std::string, std::string>> rows = {
        {"exec", "Run a command in the device root (long output keeps head and tail)"},
        {"fs_write", "Write a UTF-8 file under the device root"},
        {"fs_edit", "Replace exact snippets in a UTF-8 file (one, or a list; once or every occurrence)"},
        {"fs_read", "Read a page of lines from a UTF-8 file (offset/limit)"},
        {"fs_list", "List a directory under the device root (optionally to a depth)"},
        {"fs_search", "Grep: regex matches in files under a directory (glob filter, context, modes)"},
        {"fs_glob", "Find files by glob pattern, newest first"},
        {"read_bytes", "Read a file's bytes as base64 (images whole, others a preview)"},
        {"browser_open", "Open a web page in QV's browser and read it"},
        {"browser_read", "Read the current page as text with numbered elements"},
        {"browser_click", "Click element [n]"},
        {"browser_type", "Type into element [n] (or pick a drop-down option)"},
        {"browser_screenshot", "A picture of the browser's viewport"},
        {"browser_close", "Close QV's browser"},
        {"screen_capture", "A picture of the device's screen"},
        {"job_output", "Status and recent output of a background command"},
        {"job_kill", "Stop a background command"},
    };
    return rows;
}

class FileToolsEndToEnd : public ::testing::Test {
protected:
    TempFolder folder;
    fs::path root = fs::canonical(folder.path()) / "root";
    // A sibling of `root`, so "../outside/secret.txt" leaves the project folder by its path alone.
    fs::path outside = fs::canonical(folder.path()) / "outside";
    std::unique_ptr<Child> shell;
    std::uint64_t next_command = 1;

    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(outside);
        shell = start_device(folder.path(), {"--shell"});
    }

    // One shell command; its answer line as JSON.
    json command(const std::string& name, json arguments = json::object()) {
        return shell_command(*shell, next_command, name, std::move(arguments));
    }

    // The service must exist before this is called, since the start arguments are made from it. A
    // failed ASSERT in here returns from this helper only, which is why the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    void start(const FakeService& service) {
        const json ok = {{"ok", true}, {"value", nullptr}};
        ASSERT_EQ(command("start", start_arguments(service, root)), ok);
        ASSERT_TRUE(shell->wait_for([](const std::string& line) {
            return parsed(line) == json{{"event", "qavo-status"}, {"payload", "online"}};
        }));
    }

    // Stops the shell the way a signal does and waits for the last of its output.
    void stop() {
        // Tests that count events call this first, so that an unwanted late event is still seen.
        // The predicate below matches no line, so no line can end the wait early.
        shell->signal(SIGTERM);
        EXPECT_EQ(shell->wait_exit(), 0);
        (void)shell->wait_for([](const std::string&) { return false; }, 0, std::chrono::seconds(30));
    }

    // The payloads of every event of that name the shell printed, in order.
    std::vector<json> events(const std::string& name) const {
        // Payloads are kept in the form they were sent: "qavo-activity" carries a string with JSON
        // inside it, "qavo-consent" an object.
        std::vector<json> payloads;
        for (const auto& line : shell->lines()) {
            if (auto payload = event_payload(line, name)) payloads.push_back(std::move(*payload));
        }
        return payloads;
    }
};

TEST_F(FileToolsEndToEnd, lists_reads_and_writes_by_access_level_and_write_switch_with_one_activity_per_write) {
    // Only the first line ends in "\r\n". Reads give it back as "\n", while the edit in call 12
    // must keep it on disk: call 22 expects "alpha\r\nBETA\ngamma\n" as the previous text.
    write_file(root / "notes.txt", "alpha\r\nbeta\ngamma\n");
    write_file(root / "photo.png", "\x89PNG\r\n\x1a\n");
    // UTF-16 little-endian with a byte order mark. The length is spelled out because the text
    // contains NULs: 2 bytes for the mark and 8 characters of 2 bytes make 18.
    write_file(root / "wide.txt", std::string("\xFF\xFEo\0n\0e\0 \0t\0w\0o\0\n\0", 18));
    write_file(outside / "secret.txt", "top secret\n");
    // "link/secret.txt" looks as if it were inside `root` and leaves it only when the link is
    // followed, so its refusal has a message of its own.
    fs::create_directory_symlink(outside, root / "link");
    const std::string absolute_secret = (outside / "secret.txt").string();
    const std::string escapes = "path escapes device root: ";
    const std::string via_link = "path escapes device root via symlink: link/secret.txt";

    // Three phases: the write switch off, on, and off again; the shell turns it between them.
    const std::vector<std::vector<Call>> phases = {
        {
            {2, "fs_read", {{"path", "notes.txt"}}, nullptr,
             result({{"end_line", 3}, {"start_line", 1}, {"text", "alpha\nbeta\ngamma\n"}, {"total_lines", 3}})},
            {3, "fs_read", {{"path", "notes.txt"}, {"offset", 2}, {"limit", 1}}, "read",
             result({{"end_line", 2}, {"next_offset", 3}, {"start_line", 2}, {"text", "beta\n"},
                     {"total_lines", 3}, {"truncated", true}})},
            {4, "read_bytes", {{"path", "photo.png"}}, nullptr,
             result({{"base64", "iVBORw0KGgo="}, {"len", 8}, {"media_type", "image/png"}})},
            {5, "fs_read", {{"path", "missing.txt"}}, "full", error("No such file or directory (os error 2)")},
            {6, "fs_read", {{"path", "../outside/secret.txt"}}, nullptr,
             error(escapes + "../outside/secret.txt" + level_0_suffix)},
            {7, "read_bytes", {{"path", absolute_secret}}, "FULL", error(escapes + absolute_secret + level_0_suffix)},
            {8, "fs_read", {{"path", "link/secret.txt"}}, 2, error(via_link + level_0_suffix)},
            {9, "fs_read", {{"path", "../outside/secret.txt"}}, "read",
             result({{"end_line", 1}, {"start_line", 1}, {"text", "top secret\n"}, {"total_lines", 1}})},
            {10, "read_bytes", {{"path", "link/secret.txt"}}, "read",
             result({{"base64", "dG9wIHNlY3JldAo="}, {"len", 11}, {"media_type", "text/plain"}})},
            {11, "fs_write", {{"path", "sub/dir/new.txt"}, {"text", "h\xC3\xA9llo\n"}}, nullptr, result({{"written", 7}})},
            {12, "fs_edit", {{"path", "notes.txt"}, {"old_text", "beta"}, {"new_text", "BETA"}}, "read",
             result({{"replaced", 1}})},
            {13, "fs_edit", {{"path", "wide.txt"}, {"old_text", "two"}, {"new_text", "deux"}}, nullptr,
             result({{"replaced", 1}})},
            {14, "fs_write", {{"path", "../outside/new.txt"}, {"text", "x\n"}}, "read",
             error(escapes + "../outside/new.txt" + writes_suffix)},
            {15, "fs_edit", {{"path", "link/secret.txt"}, {"old_text", "top"}, {"new_text", "TOP"}}, "read",
             error(via_link + writes_suffix)},
            {16, "fs_write", {{"path", "../outside/secret.txt"}, {"text", "x\n"}}, nullptr,
             error(escapes + "../outside/secret.txt" + writes_suffix)}, // a refused path's text is not read
            {17, "fs_write", {{"path", "../outside/secret.txt"}, {"text", "rewritten\n"}}, "full",
             result({{"written", 10}}), "top secret\n"},
            {18, "fs_edit", {{"path", "link/secret.txt"}, {"old_text", "rewritten"}, {"new_text", "edited"}}, "full",
             result({{"replaced", 1}})},
        },
        {
            // Full access counts as read access: reads outside still work, writes stay inside.
            {19, "fs_write", {{"path", "../outside/late.txt"}, {"text", "late\n"}}, "full",
             error(escapes + "../outside/late.txt" + writes_suffix)},
            {20, "fs_edit", {{"path", absolute_secret}, {"old_text", "edited"}, {"new_text", "no"}}, "full",
             error(escapes + absolute_secret + writes_suffix)},
            {21, "fs_read", {{"path", "../outside/secret.txt"}}, "full",
             result({{"end_line", 1}, {"start_line", 1}, {"text", "edited\n"}, {"total_lines", 1}})},
            {22, "fs_write", {{"path", "notes.txt"}, {"text", "inside\n"}}, "full", result({{"written", 7}}),
             "alpha\r\nBETA\ngamma\n"},
        },
        {
            {23, "fs_write", {{"path", "../outside/late.txt"}, {"text", "late\n"}}, "full", result({{"written", 5}})},
        },
    };
    // Entry i is the switch's new state after phase i, so there is one entry fewer than there are
    // phases; nothing is switched after the last.
    const std::vector<bool> switch_after = {true, false};

    json steps = json::array({request_step(1, "tools/list", nullptr), wait_frames(1)});
    // A running total of the frames the device will have sent. The catalogue is frame 1, calls 2
    // to 18 are frames 2 to 18, the first echo is 19, calls 19 to 22 are frames 20 to 23, the
    // second echo is 24 and call 23 is frame 25.
    std::size_t frames = 1;
    for (std::size_t phase = 0; phase < phases.size(); ++phase) {
        if (phase > 0) steps.push_back(wait_frames(++frames)); // the shell's sign that it switched
        for (const auto& call : phases[phase]) {
            steps.push_back(request_step(call));
            // Waiting for each answer before the next request keeps the calls in sequence. Later
            // rows rely on it: call 18 edits the text that call 17 wrote, and the activity order
            // below is fixed by it.
            steps.push_back(wait_frames(++frames));
        }
    }
    FakeService service(folder.path(), script_of(steps));
    // Taken before the device can receive a call, as the lower bound for the "at" times.
    const auto started_ms = now_ms();
    ASSERT_NO_FATAL_FAILURE(start(service));
    for (std::size_t phase = 0; phase < phases.size(); ++phase) {
        const std::uint64_t last = phases[phase].back().id;
        ASSERT_TRUE(service.wait_record([last](const json& entry) { return answered(entry, last); }));
        if (phase < switch_after.size()) {
            // The switch is confirmed before the echo goes out, and the script stays blocked until
            // the echo arrives, so no call of the next phase can meet the old setting.
            ASSERT_EQ(command("set_writes_in_folder", {{"on", switch_after[phase]}}), (json{{"ok", true}, {"value", nullptr}}));
            ASSERT_EQ(command("control", {{"msg", {{"t", "echo"}, {"text", "switched"}}}}),
                      (json{{"ok", true}, {"value", nullptr}}));
        }
    }
    // The service may record the answer before the shell prints its event. Waiting for the event
    // of call 23, the last write, keeps its time below `finished_ms`.
    ASSERT_TRUE(shell->wait_for([](const std::string& line) {
        auto record = activity_record(line);
        return record.is_object() && record["id"] == 23;
    }));
    const auto finished_ms = now_ms();

    auto answers = answers_by_id(service);
    {
        SCOPED_TRACE("tools/list");
        ASSERT_TRUE(answers.contains(1));
        const json& tools = answers[1]["json"]["result"]["tools"];
        ASSERT_TRUE(tools.is_array());
        // The tools this device has, each a catalogue row, in catalogue order, the file tools among them.
        std::vector<std::string> names;
        // `row` moves only forward, so entries must come in catalogue order while rows the device
        // lacks are skipped. A device without browser and screen tools, for instance, goes from
        // read_bytes past seven rows to job_output. An unknown or misplaced name runs to the end
        // and fails.
        auto row = catalogue().begin();
        for (const auto& entry : tools) {
            ASSERT_EQ(entry.size(), 2u) << entry;
            while (row != catalogue().end() && row->first != entry.value("name", "")) ++row;
            ASSERT_NE(row, catalogue().end()) << "not a catalogue row, or out of order: " << entry;
            EXPECT_EQ(entry, (json{{"description", row->second}, {"name", row->first}}));
            names.push_back(row->first);
        }
        // The other tools may be absent from this device; these four are used by the test and must
        // be listed.
        for (const char* tool : {"fs_write", "fs_edit", "fs_read", "read_bytes"}) {
            EXPECT_NE(std::find(names.begin(), names.end(), tool), names.end()) << tool;
        }
        // Rebuilds the answer around the list just checked, so a surplus key beside "id", "result"
        // or "tools" would show.
        EXPECT_EQ(answers[1]["json"], (json{{"id", 1}, {"result", {{"tools", tools}}}}));
    }
    std::vector<json> want_activities;
    for (const auto& phase : phases) {
        for (const auto& call : phase) {
            SCOPED_TRACE(call.id);
            expect_answer(answers, expected_answer(call));
            // Calls are collected in request order, which is also the order they finish in. Of the
            // 22 calls, 12 are writes: 11 to 20, 22 and 23.
            if (writes(call)) want_activities.push_back(expected_activity(call));
        }
    }
    // The catalogue's answer and 22 calls; the two echoes are on plane 0 and do not count.
    EXPECT_EQ(answers.size(), 23u);

    EXPECT_EQ(file_bytes(root / "notes.txt"), "inside\n");
    // The missing folders were created by the write. The accented letter takes two bytes in UTF-8,
    // which is why call 11 reports 7 bytes written for 6 characters.
    EXPECT_EQ(file_bytes(root / "sub/dir/new.txt"), "h\xC3\xA9llo\n");
    // The edit keeps the encoding and the byte order mark: "deux" is one character longer than
    // "two", so 18 bytes become 20.
    EXPECT_EQ(file_bytes(root / "wide.txt"), std::string("\xFF\xFEo\0n\0e\0 \0d\0e\0u\0x\0\n\0", 20));
    // Written by call 17 and edited through the link by call 18; the refused calls 15, 16 and 20
    // left no trace.
    EXPECT_EQ(file_bytes(outside / "secret.txt"), "edited\n");
    EXPECT_EQ(file_bytes(outside / "late.txt"), "late\n");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    // The edit through "link/secret.txt" changed the target and did not put a plain file or folder
    // in the link's place.
    EXPECT_TRUE(fs::is_symlink(root / "link"));

    // One activity event per write call, refused ones included, in the order they finished;
    // none for reads or the catalogue.
    std::vector<json> got;
    stop();
    for (auto& payload : events("qavo-activity")) {
        ASSERT_TRUE(payload.is_string()) << payload;
        auto record = parsed(payload.get<std::string>());
        // This JSON type keeps object keys sorted and dumps without spaces, so writing the parsed
        // record again gives the same text only if the device wrote it that way.
        EXPECT_EQ(payload.get<std::string>(), record.dump()) << "not compact JSON with sorted keys";
        ASSERT_TRUE(record.contains("at")) << record;
        EXPECT_GE(record["at"].get<std::uint64_t>(), started_ms);
        EXPECT_LE(record["at"].get<std::uint64_t>(), finished_ms);
        record.erase("at");
        got.push_back(record);
    }
    EXPECT_EQ(got, want_activities);
    // Consent was not switched on in this test, so even the allowed writes must not raise a
    // question.
    EXPECT_TRUE(events("qavo-consent").empty());
}

TEST_F(FileToolsEndToEnd, with_consent_mode_all_the_owner_decides_each_write_and_reads_never_ask) {
    write_file(root / "notes.txt", "one\n");
    // The answer field is null in these rows because request_step does not read it; the expected
    // answers are checked by hand below. The waits allow one open question at a time. Call 2 has
    // "full" access and must be asked about all the same.
    const json steps = json::array({
        request_step(Call{1, "fs_read", {{"path", "notes.txt"}}, nullptr, nullptr}), wait_frames(1),
        request_step(Call{2, "fs_write", {{"path", "a.txt"}, {"text", "abc"}}, "full", nullptr}), wait_frames(2),
        request_step(Call{3, "fs_write", {{"path", "a.txt"}, {"text", "abc"}}, nullptr, nullptr}), wait_frames(3),
        request_step(Call{4, "fs_edit", {{"path", "a.txt"}, {"old_text", "b"}, {"new_text", "B"}}, nullptr, nullptr}),
        wait_frames(4),
    });
    FakeService service(folder.path(), script_of(steps));
    const json ok = {{"ok", true}, {"value", nullptr}};
    // Set before the session starts, so that the first write already meets it.
    ASSERT_EQ(command("set_consent", {{"mode", "all"}}), ok);
    ASSERT_NO_FATAL_FAILURE(start(service));

    // Waits for the consent event with that number and gives its index in shell->lines().
    // Questions have their own count: calls 2, 3 and 4 raise questions 1, 2 and 3, as the read in
    // call 1 raises none.
    auto question = [&](std::uint64_t number) {
        return shell->wait_for([number](const std::string& line) {
            auto payload = event_payload(line, "qavo-consent");
            return payload && payload->is_object() && (*payload)["id"] == number;
        });
    };
    ASSERT_TRUE(service.wait_record([](const json& entry) { return answered(entry, 1); }));
    auto first = question(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(parsed(shell->lines()[*first])["payload"],
              (json{{"id", 1}, {"summary", "write a.txt (3 bytes)"}, {"tool", "fs_write"}}));
    EXPECT_EQ(command("consent_reply", {{"id", 1}, {"allow", false}}), ok);
    ASSERT_TRUE(service.wait_record([](const json& entry) { return answered(entry, 2); }));
    // Checked while question 2 is still unanswered, since the approved call 3 writes this same
    // file.
    EXPECT_FALSE(fs::exists(root / "a.txt"));

    auto second = question(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(parsed(shell->lines()[*second])["payload"],
              (json{{"id", 2}, {"summary", "write a.txt (3 bytes)"}, {"tool", "fs_write"}}));
    EXPECT_EQ(command("consent_reply", {{"id", 2}, {"allow", true}}), ok);
    auto third = question(3);
    ASSERT_TRUE(third);
    // The edit is announced under the tool name "fs_write", and its summary already counts the
    // replacement before the owner has agreed to it.
    EXPECT_EQ(parsed(shell->lines()[*third])["payload"],
              (json{{"id", 3}, {"summary", "edit a.txt (1 replaced)"}, {"tool", "fs_write"}}));
    // An answer to a question already answered changes nothing; the right one decides.
    EXPECT_EQ(command("consent_reply", {{"id", 1}, {"allow", true}}), ok);
    EXPECT_EQ(command("consent_reply", {{"id", 3}, {"allow", true}}), ok);
    ASSERT_TRUE(service.wait_record([](const json& entry) { return answered(entry, 4); }));

    auto answers = answers_by_id(service);
    expect_answer(answers, {{"id", 1}, {"result", {{"end_line", 1}, {"start_line", 1}, {"text", "one\n"}, {"total_lines", 1}}}});
    expect_answer(answers, {{"id", 2}, {"error", {{"code", -1}, {"message", declined}}}});
    expect_answer(answers, {{"id", 3}, {"result", {{"written", 3}}}});
    expect_answer(answers, {{"id", 4}, {"result", {{"replaced", 1}}}});
    // Call 3 wrote "abc" and call 4 turned "b" into "B".
    EXPECT_EQ(file_bytes(root / "a.txt"), "aBc");

    // The read asked nothing: three questions, for the three writes.
    stop();
    EXPECT_EQ(events("qavo-consent").size(), 3u);
    std::vector<json> activity;
    for (const auto& line : shell->lines()) {
        auto record = activity_record(line);
        if (!record.is_object()) continue;
        // A successful record has no "error" key; the default makes it null, so that the three
        // records can be compared in one form.
        activity.push_back(json{{"id", record["id"]}, {"ok", record["ok"]}, {"error", record.value("error", json())}});
    }
    EXPECT_EQ(activity, (std::vector<json>{{{"id", 2}, {"ok", false}, {"error", declined}},
                                           {{"id", 3}, {"ok", true}, {"error", nullptr}},
                                           {{"id", 4}, {"ok", true}, {"error", nullptr}}}));
}

} // namespace

namespace {

// A large file in another encoding is decoded and paged away from the session's thread, so it
// holds up no other answer: a small read asked after it is answered first, and "initialize",
// asked once that answer is in (while the large file is surely being decoded), comes next. The
// order of the answers is the proof, with no clock involved.
TEST_F(FileToolsEndToEnd, initialize_is_answered_while_a_large_utf16_file_is_decoded) {
    // Lines of Chinese and Latin letters in UTF-16, which no ASCII shortcut speeds through:
    // about 24 MB in the large file, 4 MB in the small one.
    const std::string line = std::string("\x2C\x7B\x4C\x88\x20\x00l\0i\0n\0e\0 \0\x2D\x4E\x87\x65\n\0", 22);
    // Adds whole lines after the 2-byte mark until the size is reached, and returns how many. With
    // 22-byte lines, 24,000,000 bytes take exactly 1,090,909 lines. The small file takes 181,819
    // and ends 20 bytes over its target, which the extra reserve allows for.
    auto write_lines = [&](const std::string& name, std::size_t bytes) {
        std::string wide = "\xFF\xFE";
        wide.reserve(bytes + line.size());
        std::uint64_t lines = 0;
        for (; wide.size() < bytes; ++lines) wide += line;
        write_file(root / name, wide);
        return lines;
    };
    const std::uint64_t large_lines = write_lines("large.txt", 24'000'000);
    const std::uint64_t small_lines = write_lines("small.txt", 4'000'000);

    // Offsets count from 1, so the line count is the offset of the last line. Reaching it means
    // going through the whole file, while the answer stays one line long.
    auto read_last_line = [](const std::string& name, std::uint64_t lines) {
        return json{{"name", "fs_read"}, {"arguments", {{"path", name}, {"offset", lines}}}};
    };
    // The two reads go out with no wait between them, the large one first. The wait for one frame
    // then ends with whichever answer comes first, and "initialize" follows it.
    FakeService service(folder.path(), script_of(json::array({
                                           request_step(1, "tools/call", read_last_line("large.txt", large_lines)),
                                           request_step(2, "tools/call", read_last_line("small.txt", small_lines)),
                                           wait_frames(1),
                                           request_step(3, "initialize", nullptr),
                                           wait_frames(3),
                                       })));
    ASSERT_NO_FATAL_FAILURE(start(service));
    // The large read is expected last, so its answer means that the other two are in as well; it
    // gets 120 seconds.
    ASSERT_TRUE(service.wait_record([](const json& entry) { return answered(entry, 1); }, std::chrono::seconds(120)));

    std::vector<std::uint64_t> order;
    for (const auto& frame : service.frames(0))
        if (frame.value("plane", -1) == 1) order.push_back(frame["json"]["id"].get<std::uint64_t>());
    // An order starting with 1 would mean that the large read held up the small one; 1 before 3
    // would mean that it held up "initialize".
    EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 3, 1}));
    auto answers = answers_by_id(service);
    EXPECT_EQ(answers[3]["json"]["result"]["name"], "qavo-device");
    // The same line in UTF-8: the four Chinese letters take 3 bytes each, making 19 bytes in place
    // of 22.
    const std::string last_line = "\xE7\xAC\xAC\xE8\xA1\x8C line \xE4\xB8\xAD\xE6\x96\x87\n";
    for (const auto& [id, lines] : {std::pair{1, large_lines}, std::pair{2, small_lines}}) {
        // Start, end and total are the same number because the page is the last line alone; with
        // nothing after it, "next_offset" and "truncated" must be absent.
        EXPECT_EQ(answers[id]["json"]["result"],
                  (json{{"end_line", lines}, {"start_line", lines}, {"text", last_line}, {"total_lines", lines}}));
    }
    stop();
}

} // namespace
