// The command tools end to end: the independent fake service sends "tools/call" requests for
// exec, job_output and job_kill to `qv-device --shell`, cancels a running command, and the
// project's hooks (switched on through the shell) stop one call and add a note to another.
// Afterwards /proc must show no process of any command's group, and qv-device must hold no
// more descriptors than before the commands ran.
#include "tests/session/end_to_end_support.hpp"
#include "tests/tools/proc_scan.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>

using namespace qv::session::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Calls built here carry "full" access, so the one refusal this test expects comes from the hook
// and not from an access limit.
json call_step(std::uint64_t id, const std::string& tool, json arguments) {
    return request_step(id, "tools/call",
                        {{"name", tool}, {"arguments", std::move(arguments)}, {"access", "full"}});
}

// Gives 0 while the file is missing or still empty, because `pid` starts at 0 and a failed read
// leaves it there. A shell's `echo $$ > file` creates the file before it writes the number, so 0
// means "not yet".
pid_t pid_in(const fs::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Waits (a bounded while) until `file` holds a process id.
pid_t wait_for_pid_file(const fs::path& file) {
    // Polls every 5 ms for up to 60 seconds. A timeout gives 0, which the callers turn into a
    // failure with ASSERT_GT.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (pid_t pid = pid_in(file); pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// Both hooks speak through standard error and exit with 2. The first searches its standard input
// for "forbidden"; its matcher "Bash" applies to `exec`, and its text ends the error message of
// call 6. The second runs after `job_output`, and its "noted" becomes the "hook" field of answer
// 5.
const char* const hook_settings = R"({"hooks": {
  "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command",
     "command": "if grep -q forbidden; then echo 'forbidden commands are not run here' >&2; exit 2; fi"}]}],
  "PostToolUse": [{"matcher": "job_output", "hooks": [{"command": "echo noted >&2; exit 2"}]}]
}})";

class ExecEndToEnd : public ::testing::Test {
protected:
    TempFolder folder;
    // `fs::canonical` needs an existing path, so it resolves the temporary folder and "root" is
    // appended afterwards. Members are initialised in declaration order, so `folder` has to stay
    // above `root`; in the reverse order of destruction, `shell` goes before the folder it works
    // in.
    fs::path root = fs::canonical(folder.path()) / "root";
    std::unique_ptr<Child> shell;
    std::uint64_t next_command = 1;

    void SetUp() override {
        // Creating ".claude" creates `root` too, and the hook settings are on disk before the
        // device starts.
        fs::create_directories(root / ".claude");
        std::ofstream(root / ".claude/settings.json") << hook_settings;
        shell = start_device(folder.path(), {"--shell"});
    }

    json command(const std::string& name, json arguments = json::object()) {
        return shell_command(*shell, next_command, name, std::move(arguments));
    }

    // A plane-0 frame from the device: lets the service's script go on past a wait_frames.
    void let_the_service_go_on() {
        ASSERT_EQ(command("control", {{"msg", {{"t", "echo"}, {"text", "go on"}}}}),
                  (json{{"ok", true}, {"value", nullptr}}));
    }
};

TEST_F(ExecEndToEnd, runs_commands_and_jobs_between_hooks_and_leaves_nothing_running) {
    const std::string forbidden_text =
        "a PreToolUse hook of this project stopped this call: forbidden commands are not run here";
    // wait_frames takes a running total of the device's frames, answers and echoes together.
    // Frames 4, 7 and 10 are the echoes sent by let_the_service_go_on. The cancel has no answer of
    // its own, so frame 8 is the answer to call 7, and the answer to call 10 is frame 11.
    const json steps = json::array({
        request_step(1, "tools/list", nullptr), wait_frames(1),
        call_step(2, "exec", {{"command", "printf hello; printf oops >&2; exit 3"}}), wait_frames(2),
        call_step(3, "exec", {{"command", "echo started; echo $$ > job.pid; sleep 1000 & wait"},
                              {"background", true}}),
        wait_frames(3),
        wait_frames(4), // the test has seen the job start
        call_step(5, "job_output", {{"job", 1}}), wait_frames(5),
        call_step(6, "exec", {{"cmd", "echo"}, {"args", {"forbidden"}}}), wait_frames(6),
        call_step(7, "exec", {{"command", "echo $$ > fg.pid; sleep 1000 & wait"}}),
        wait_frames(7), // the test has seen the foreground command start
        request_step(8, "cancel", nullptr), wait_frames(8),
        call_step(9, "job_kill", {{"job", 1}}), wait_frames(9),
        wait_frames(10), // the test has counted the descriptors
        call_step(10, "exec", {{"command", "sleep 1000 & echo $$ > end.pid; wait"}, {"background", true}}),
        wait_frames(11),
    });
    ServiceOptions options;
    options.script = {{"after_login", steps}};
    FakeService service(folder.path(), options);

    const json ok = {{"ok", true}, {"value", nullptr}};
    ASSERT_EQ(command("set_hooks", {{"on", true}}), ok);
    ASSERT_EQ(command("start", start_arguments(service, root)), ok);
    ASSERT_TRUE(shell->wait_for([](const std::string& line) {
        return parsed(line) == json{{"event", "qavo-status"}, {"payload", "online"}};
    }));
    ASSERT_TRUE(service.wait_record([](const json& entry) { return answered(entry, 1); }));
    // The baseline is taken once the session is online and has answered, so the connection's own
    // descriptors are already in it.
    const std::size_t descriptors_before = qv::test::open_descriptors(shell->pid());

    const pid_t job = wait_for_pid_file(root / "job.pid");
    ASSERT_GT(job, 0);
    let_the_service_go_on();
    const pid_t foreground = wait_for_pid_file(root / "fg.pid");
    ASSERT_GT(foreground, 0);
    EXPECT_EQ(qv::test::live_group_members(foreground).size(), 2u);
    let_the_service_go_on();
    // The script runs in order, so an answer to call 9 means that the cancel and the kill have
    // both been handled.
    ASSERT_TRUE(service.wait_record([](const json& entry) { return answered(entry, 9); }));
    EXPECT_TRUE(qv::test::group_ends(foreground)) << "the cancelled command's group still runs";
    EXPECT_TRUE(qv::test::group_ends(job)) << "the killed job's group still runs";
    // The pumps of the killed job let go of their pipes once the group is gone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The service is held at wait_frames(10) meanwhile, so no new command can open pipes while the
    // count falls.
    while (qv::test::open_descriptors(shell->pid()) > descriptors_before &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(qv::test::open_descriptors(shell->pid()), descriptors_before);
    let_the_service_go_on();
    ASSERT_TRUE(service.wait_record([](const json& entry) { return answered(entry, 10); }));
    // Here the shell starts `sleep` before it writes its id, so the group already has a child when
    // the signal comes.
    const pid_t last = wait_for_pid_file(root / "end.pid");
    ASSERT_GT(last, 0);

    // The program's end takes its running jobs with it.
    shell->signal(SIGTERM);
    EXPECT_EQ(shell->wait_exit(), 0);
    EXPECT_TRUE(qv::test::group_ends(last)) << "a job outlived the program";

    std::map<std::uint64_t, json> answers = answer_bodies(service);
    std::vector<std::string> names;
    for (const auto& entry : answers[1]["result"]["tools"]) names.push_back(entry["name"]);
    EXPECT_EQ(names.front(), "exec");
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"job_output", "job_kill"}));
    // A command that exits with 3 is still a result, not an error; the exit code is part of the
    // answer.
    EXPECT_EQ(answers[2], (json{{"id", 2}, {"result", {{"code", 3}, {"sandboxed", false},
                                                       {"stderr", "oops"}, {"stdout", "hello"}}}}));
    // The reported pid equals the `$$` the command wrote, so it names the command's shell itself.
    EXPECT_EQ(answers[3]["result"], (json{{"job", 1}, {"pid", job}, {"sandboxed", false}}));
    EXPECT_EQ(answers[5], (json{{"id", 5},
                                {"result", {{"code", nullptr},
                                            {"command", "echo started; echo $$ > job.pid; sleep 1000 & wait"},
                                            {"hook", "noted"}, {"job", 1}, {"output", "started\n"},
                                            {"running", true}, {"truncated", false}}}}));
    EXPECT_EQ(answers[6], (json{{"id", 6}, {"error", {{"code", -1}, {"message", forbidden_text}}}}));
    // A cancelled call is told apart from a refused one by its code: -2 here, -1 for the hook's
    // refusal.
    EXPECT_EQ(answers[7], (json{{"id", 7}, {"error", {{"code", -2}, {"message", "stopped by the user"}}}}));
    EXPECT_EQ(answers[9], (json{{"id", 9}, {"result", {{"job", 1}, {"killed", true}}}}));
    // The number of the killed job is free again.
    EXPECT_EQ(answers[10]["result"]["job"], 1);
    // The lookups above would insert a missing id as null and fail on its value; the size catches
    // surplus ids, such as an answer to cancel 8.
    EXPECT_EQ(answers.size(), 8u); // 1, 2, 3, 5, 6, 7, 9 and 10

    std::map<std::uint64_t, json> activity;
    for (const auto& line : shell->lines()) {
        auto record = activity_record(line);
        if (record.is_null()) continue;
        // The time differs on each run, so it is removed before records are compared whole.
        record.erase("at");
        activity[record["id"].get<std::uint64_t>()] = record;
    }
    EXPECT_EQ(activity[2], (json{{"code", 3}, {"command", "printf hello; printf oops >&2; exit 3"},
                                 {"id", 2}, {"ok", true}, {"root", ""}, {"stderr", "oops"},
                                 {"stdout", "hello"}, {"tool", "exec"}}));
    // "cmd" and "args" are recorded joined as one command line, and the refused call still gets a
    // record, with empty output.
    EXPECT_EQ(activity[6], (json{{"command", "echo forbidden"}, {"error", forbidden_text}, {"id", 6},
                                 {"ok", false}, {"root", ""}, {"stderr", ""}, {"stdout", ""},
                                 {"tool", "exec"}}));
    EXPECT_EQ(activity[5]["stdout"], "started\n");
    // `contains` is used because `activity[7]` would insert the very entry that must be absent.
    EXPECT_FALSE(activity.contains(7)) << "a cancelled call gives no activity";
    EXPECT_FALSE(activity.contains(9));
}

} // namespace
