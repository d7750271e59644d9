// The command tools with real /bin/sh children: results byte for byte, the head/tail cut,
// time limits, background jobs and their numbers, and that every kill leaves no process of
// the command's group behind (checked in /proc).
#include "core/tools/exec.hpp"
#include "core/tools/head_tail.hpp"
#include "core/tools/jobs.hpp"
#include "core/tools/network_switch.hpp"
#include "tests/tools/proc_scan.hpp"
#include "tests/tools/tool_test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

using nlohmann::json;
using qv::test::ScopedEnv;
using qv::test::TempFolder;
namespace tools = qv::tools;
namespace asio = boost::asio;

namespace {

std::string repeated(char c, std::size_t count) { return std::string(count, c); }

TEST(OutputLimit, holds_max_output_between_4000_and_128000) {
    // Whole numbers are held to the range: 100 rises to 4,000 and 1,000,000 falls to 128,000. A
    // missing value, a string or a negative number is not held to it but gives the default of
    // 16,384, so -5 doesn't become 4,000.
    const std::pair<json, std::size_t> cases[] = {
        {json::object(), 16'384},          {{{"max_output", 100}}, 4'000},
        {{{"max_output", 1'000'000}}, 128'000}, {{{"max_output", "5000"}}, 16'384},
        {{{"max_output", 4'001}}, 4'001},  {{{"max_output", -5}}, 16'384},
    };
    for (const auto& [arguments, limit] : cases)
        EXPECT_EQ(tools::output_limit(arguments), limit) << arguments.dump();
}

TEST(TimeLimit, comes_from_the_request_or_from_QAVO_EXEC_TIMEOUT) {
    // A requested time is held between 10 and 3,600 seconds.
    EXPECT_EQ(tools::foreground_time_limit(5), 10u);
    EXPECT_EQ(tools::foreground_time_limit(10'000), 3'600u);
    EXPECT_EQ(tools::foreground_time_limit(30), 30u);
    // The variable follows other bounds than the request: 0 becomes 1 and there is no upper cap,
    // so the largest 64-bit number passes unchanged. One more than that overflows and gives the
    // default of 120, as does text that isn't wholly digits after an optional plus sign.
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {std::nullopt, 120}, {"0", 1},     {"+30", 30},  {" 30", 120},
        {"30s", 120},        {"-3", 120},  {"", 120},    {"+", 120},
        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 120},
    };
    for (const auto& [value, seconds] : cases) {
        ScopedEnv env("QAVO_EXEC_TIMEOUT", value);
        EXPECT_EQ(tools::foreground_time_limit(std::nullopt), seconds) << value.value_or("unset");
    }
}

TEST(HeadTailTruncate, keeps_both_ends_and_counts_what_it_left_out) {
    // 20,000 bytes against a limit of 16,384 leave 8,192 for each end and 3,616 left out. The
    // marker comes on top of the limit, so the cut text is slightly longer than it.
    const std::string big = repeated('a', 10'000) + repeated('b', 10'000);
    auto cut = tools::head_tail_truncate(big, 16'384);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.text, repeated('a', 8'192) + "\n\u2026[3616 bytes omitted]\u2026\n" +
                            repeated('b', 8'192));
    auto whole = tools::head_tail_truncate(repeated('x', 16'384), 16'384);
    EXPECT_FALSE(whole.truncated);
    EXPECT_EQ(whole.text.size(), 16'384u);
    EXPECT_FALSE(tools::head_tail_truncate(repeated('x', 4'001), 4'001).truncated);
    // Half of 4,001 rounds down to 2,000 for both ends, so 4,000 bytes are kept and 1,000 left
    // out. The odd byte is used only when the whole text fits, as in the check before.
    auto odd = tools::head_tail_truncate(repeated('x', 5'000), 4'001);
    EXPECT_EQ(odd.text, repeated('x', 2'000) + "\n\u2026[1000 bytes omitted]\u2026\n" +
                            repeated('x', 2'000));
}

TEST(HeadTailTruncate, replaces_invalid_utf8_and_characters_cut_at_a_seam) {
    EXPECT_EQ(tools::head_tail_truncate("a\xFF" "b", 100).text, "a\uFFFDb");
    // Each byte of a sequence cut short is a replacement of its own.
    EXPECT_EQ(tools::head_tail_truncate("\xE2\x82" "x", 100).text, "\uFFFD\uFFFDx");
    // "é" is two bytes; a head of 3 ends inside the second one, the tail starts inside one.
    const std::string text = "\xC3\xA9\xC3\xA9" "xx" "\xC3\xA9\xC3\xA9";
    // The ten bytes lose the middle four: the second half of one character, the two x and the
    // first half of the next. The count is of raw bytes, taken before the replacement characters
    // are put in.
    auto cut = tools::head_tail_truncate(text, 6);
    EXPECT_EQ(cut.text, "\xC3\xA9\uFFFD\n\u2026[4 bytes omitted]\u2026\n\uFFFD\xC3\xA9");
}

TEST(HeadTailText, gives_what_head_tail_truncate_gives_for_output_read_in_pieces) {
    // 4,000, 4,001 and 4,002 lie on and around the two small limits, where a mistake of one byte
    // would decide between whole and cut.
    for (std::size_t size : {0u, 100u, 4'000u, 4'001u, 4'002u, 9'000u, 70'000u}) {
        for (std::size_t limit : {4'000u, 4'001u, 16'384u}) {
            std::string output;
            for (std::size_t i = 0; i < size; ++i)
                output += static_cast<char>('a' + (i * 7) % 26);
            // The buffer is set up from the same limit that head_tail_text gets later; both have
            // to agree, because bytes the buffer has dropped can't be brought back.
            qv::runtime::BoundedOutput kept(tools::head_tail_limits(limit));
            // Pieces of 777 bytes don't line up with the halves of the limits, so the seams fall
            // inside a piece. Neighbouring letters of the pattern differ, so output shifted by one
            // byte would show.
            for (std::size_t at = 0; at < size; at += 777)
                kept.append(std::string_view(output).substr(at, 777));
            auto from_pieces = tools::head_tail_text(kept, limit);
            auto whole = tools::head_tail_truncate(output, limit);
            EXPECT_EQ(from_pieces.text, whole.text) << size << " " << limit;
            EXPECT_EQ(from_pieces.truncated, whole.truncated);
        }
    }
}

TEST(CommandFromArguments, builds_the_command_line_and_its_text) {
    // When both are given, "command" wins and goes to the shell as one string. "cmd" starts the
    // program directly, with its arguments passed on unsplit.
    auto shell = tools::command_from_arguments({{"command", "echo hi"}, {"cmd", "ignored"}});
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->line.program, "/bin/sh");
    EXPECT_EQ(shell->line.args, (std::vector<std::string>{"-c", "echo hi"}));
    EXPECT_EQ(shell->text, "echo hi");
    // Entries of args that aren't strings are left out, so the 3 is missing from both the
    // arguments and the text. An args value that isn't a list, as below, counts as no arguments.
    auto direct = tools::command_from_arguments({{"cmd", "ls"}, {"args", {"-l", 3, "x"}}});
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->line.program, "ls");
    EXPECT_EQ(direct->line.args, (std::vector<std::string>{"-l", "x"}));
    EXPECT_EQ(direct->text, "ls -l x");
    auto no_args = tools::command_from_arguments({{"cmd", "ls"}, {"args", "-l"}});
    ASSERT_TRUE(no_args);
    EXPECT_TRUE(no_args->line.args.empty());
    for (const json& bad : {json::object(), json{{"command", 5}}, json::array(), json{{"cmd", nullptr}}}) {
        auto missing = tools::command_from_arguments(bad);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), "missing arg: cmd");
    }
}

// Runs the command tools on an event loop of the test's own, which lives until every job the
// test started is gone.
class CommandTools : public ::testing::Test {
protected:
    TempFolder folder;
    // No thread runs this loop in the background. Output of background jobs is read only while a
    // helper below drives it, so a test has to keep it running while it waits for a job.
    asio::io_context io;
    // Shared with the gate of each context, so a test can look up the questions asked so far or
    // change the answer for later calls.
    std::shared_ptr<qv::test::ConsentLog> consent = std::make_shared<qv::test::ConsentLog>();
    // Without a timeout here, the limit comes from QAVO_EXEC_TIMEOUT, which the fixture unsets and
    // some tests set to a short value.
    tools::ToolCallOptions options{.timeout = std::nullopt, .access = tools::access_full};
    // Commands run as they are unless a test asks for the sandbox.
    ScopedEnv no_sandbox{"QAVO_SANDBOX", "off"};
    ScopedEnv default_timeout{"QAVO_EXEC_TIMEOUT", std::nullopt};

    // The job table belongs to the program, not to the fixture, so a job left behind would also
    // shift the numbers the next test expects to start at 1. Numbers without a job only give an
    // error, which is ignored.
    void TearDown() override {
        // Jobs left by a failed test are killed before their event loop goes.
        for (std::uint32_t number = 1; number <= 8; ++number)
            (void)run(tools::job_kill({}, json{{"job", number}}, {}));
    }

    tools::ToolContext context() {
        return {.root = folder.path(), .consent = qv::test::recording_gate(consent)};
    }

    // Drives the loop until this one task is done and returns its result or rethrows its
    // exception. The handler writes to locals by reference, so the function must not return before
    // the handler has run.
    template <typename T> T run(asio::awaitable<T> task) {
        std::optional<T> value;
        std::exception_ptr error;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T result) {
            error = e;
            value.emplace(std::move(result));
        });
        // Single steps are needed because io.run() would go on as long as a background job has
        // work pending, such as a sleep of 1,000 seconds. A loop that ran out of work counts as
        // stopped and does nothing more until restarted.
        while (!value) {
            if (io.stopped()) io.restart();
            io.run_one();
        }
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }

    tools::ToolOutcome exec(json arguments) {
        return run(tools::exec(context(), std::move(arguments), options));
    }
    tools::ToolOutcome job_output(json arguments) {
        return run(tools::job_output(context(), std::move(arguments), options));
    }
    tools::ToolOutcome job_kill(std::uint32_t number) {
        return run(tools::job_kill(context(), json{{"job", number}}, options));
    }

    // Runs the event loop (so the job's pumps read) until the child `pid` has ended, without
    // reaping it: that is job_output's to do.
    bool run_until_ended(pid_t pid) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // Zeroed because waitid with WNOHANG also succeeds when the child hasn't ended yet,
            // and then only the zero in si_pid tells the two apart.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0)
                return false;
            if (info.si_pid == pid) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            if (io.stopped()) io.restart();
            // Running the loop here is more than a pause: a child that fills its pipe would block
            // and never end if nobody read from it.
            io.run_for(std::chrono::milliseconds(5));
        }
    }

    // Runs the event loop until `file` exists in the work folder; its content as a number.
    pid_t wait_for_pid_file(const std::string& file) {
        const auto path = folder / file;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // Opened anew in each round, since the shell creates the file before it writes the
            // number. A file that is still empty fails the read and is tried again.
            std::ifstream in(path);
            pid_t pid = 0;
            if (in >> pid && pid > 0) return pid;
            if (std::chrono::steady_clock::now() > until) return 0;
            if (io.stopped()) io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
    }
};

TEST_F(CommandTools, a_foreground_command_answers_with_its_code_and_output) {
    struct Case {
        json arguments;
        json result;
    };
    // Results are compared as whole objects, so an unexpected extra key such as truncated would
    // fail too. A command killed by a signal has no exit code and gives null.
    const Case cases[] = {
        {{{"command", "echo out; echo err >&2; exit 3"}},
         {{"code", 3}, {"sandboxed", false}, {"stderr", "err\n"}, {"stdout", "out\n"}}},
        {{{"command", "kill -9 $$"}},
         {{"code", nullptr}, {"sandboxed", false}, {"stderr", ""}, {"stdout", ""}}},
        {{{"cmd", "echo"}, {"args", {"a", 3, "b"}}},
         {{"code", 0}, {"sandboxed", false}, {"stderr", ""}, {"stdout", "a b\n"}}},
        {{{"command", "printf 'a\\377b'"}},
         {{"code", 0}, {"sandboxed", false}, {"stderr", ""}, {"stdout", "a\uFFFDb"}}},
        {{{"command", "pwd"}},
         {{"code", 0}, {"sandboxed", false}, {"stderr", ""}, {"stdout", folder.path().native() + "\n"}}},
        // Standard input is the null device: a command reading it ends at once.
        {{{"command", "cat"}},
         {{"code", 0}, {"sandboxed", false}, {"stderr", ""}, {"stdout", ""}}},
    };
    for (const auto& c : cases) {
        auto outcome = exec(c.arguments);
        ASSERT_TRUE(outcome) << qv::test::error_of(outcome);
        EXPECT_EQ(*outcome, c.result) << c.arguments.dump();
    }
    EXPECT_EQ(consent->questions.front(),
              (std::pair<std::string, std::string>{"exec", "echo out; echo err >&2; exit 3"}));
}

TEST_F(CommandTools, long_output_is_cut_to_its_head_and_tail) {
    // The doubled backslash reaches tr as \0, which turns the zero bytes into letters. The sizes
    // repeat the 20,000-byte example of the truncation test, now through a real pipe.
    auto outcome = exec({{"command", "head -c 10000 /dev/zero | tr '\\0' a; head -c 10000 /dev/zero | tr '\\0' b"}});
    ASSERT_TRUE(outcome) << qv::test::error_of(outcome);
    EXPECT_EQ((*outcome)["stdout"], repeated('a', 8'192) + "\n\u2026[3616 bytes omitted]\u2026\n" +
                                        repeated('b', 8'192));
    EXPECT_EQ((*outcome)["truncated"], true);
    auto exact = exec({{"command", "head -c 16384 /dev/zero | tr '\\0' a"}});
    ASSERT_TRUE(exact);
    EXPECT_FALSE(exact->contains("truncated"));
}

TEST_F(CommandTools, start_failures_and_refusals_start_nothing) {
    // Started directly, so the missing program is an error of the call itself. Through the shell,
    // the shell would start and report the failure by its exit code.
    auto missing = exec({{"cmd", "qv-no-such-program"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(qv::test::error_of(exec(json::array())), "missing arg: cmd");

    consent->answer = qv::test::ConsentLog::Answer::decline;
    // The command would leave a file behind if it ran, so the missing file proves that consent is
    // asked before the start.
    auto declined = exec({{"command", "touch started"}});
    EXPECT_EQ(qv::test::error_of(declined), tools::consent_refusal_text("exec"));
    EXPECT_FALSE(std::filesystem::exists(folder / "started"));
}

TEST_F(CommandTools, a_time_limit_kills_the_whole_group_and_says_so) {
    ScopedEnv one_second("QAVO_EXEC_TIMEOUT", "0");
    // $$ is the shell's own pid, which is also the number of its process group. The sleep is a
    // second process in that group, so killing the shell alone would leave it running.
    auto outcome = exec({{"command", "echo $$ > leader; sleep 1000 & wait"}});
    ASSERT_TRUE(outcome) << qv::test::error_of(outcome);
    // The value 0 means one second, hence "after 1s". The answer has neither stdout nor stderr,
    // because the comparison covers the whole object.
    EXPECT_EQ(*outcome, (json{{"code", nullptr},
                              {"error", "killed after 1s; run long jobs with background: true and "
                                        "check them with job_output"},
                              {"sandboxed", false},
                              {"timed_out", true}}));
    const pid_t leader = std::stoi(qv::test::read_file(folder / "leader"));
    EXPECT_TRUE(qv::test::group_ends(leader)) << "group " << leader << " still runs";
}

TEST_F(CommandTools, a_dropped_call_kills_the_whole_group) {
    asio::cancellation_signal cancel;
    bool finished = false;
    asio::co_spawn(io, tools::exec(context(), {{"command", "echo $$ > leader; sleep 1000 & wait"}}, options),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, tools::ToolOutcome) {
                       finished = true;
                   }));
    // Waiting for the file makes sure the command really runs before the call is cancelled;
    // otherwise the test could pass without a group to kill.
    const pid_t leader = wait_for_pid_file("leader");
    ASSERT_GT(leader, 0);
    EXPECT_FALSE(qv::test::live_group_members(leader).empty());
    cancel.emit(asio::cancellation_type::all);
    // The cancelled call still has to finish on the loop, and its handler refers to a local of
    // this test, so leaving earlier would leave a dangling reference.
    while (!finished) {
        if (io.stopped()) io.restart();
        io.run_one();
    }
    EXPECT_TRUE(qv::test::group_ends(leader)) << "group " << leader << " still runs";
}

TEST_F(CommandTools, a_command_writing_without_end_holds_bounded_output) {
    // Roughly 50 MB in a second: far more than is kept.
    ScopedEnv one_second("QAVO_EXEC_TIMEOUT", "0");
    // The command never stops by itself and its output never pauses, so the time limit has to take
    // effect while data is still pouring in.
    auto outcome = exec({{"command", "yes"}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ((*outcome)["timed_out"], true);
}

TEST_F(CommandTools, background_jobs_are_numbered_and_numbers_come_back) {
    for (std::uint32_t want : {1u, 2u}) {
        auto started = exec({{"command", "sleep 1000"}, {"background", true}});
        ASSERT_TRUE(started) << qv::test::error_of(started);
        EXPECT_EQ((*started)["job"], want);
        EXPECT_EQ((*started)["sandboxed"], false);
        EXPECT_TRUE((*started)["pid"].is_number_unsigned());
    }
    auto running = job_output({{"job", 2}});
    ASSERT_TRUE(running);
    EXPECT_EQ(*running, (json{{"code", nullptr}, {"command", "sleep 1000"}, {"job", 2},
                              {"output", ""}, {"running", true}, {"truncated", false}}));
    // Killing frees the number: job 1 still runs, so the next job gets 2 again and not 3.
    EXPECT_EQ(*job_kill(2), (json{{"job", 2}, {"killed", true}}));
    auto again = exec({{"command", "sleep 1000"}, {"background", true}});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["job"], 2);
    // The low 32 bits of "job" choose the job.
    auto wrapped = job_output({{"job", (std::uint64_t{1} << 32) + 1}});
    // 4,294,967,297 is 2 to the power of 32 plus 1, so its low half is 1 and the first job
    // answers.
    ASSERT_TRUE(wrapped);
    EXPECT_EQ((*wrapped)["job"], 1);
    EXPECT_EQ(qv::test::error_of(job_output({{"job", 9}})), "no background job 9");
    // The number has to be a JSON number; the string "1" counts as no job given, although job 1
    // exists.
    EXPECT_EQ(qv::test::error_of(job_output({{"job", "1"}})), "missing job");
    EXPECT_EQ(qv::test::error_of(job_kill(9)), "no background job 9");
}

TEST_F(CommandTools, a_finished_job_keeps_its_output_until_forgotten) {
    auto started = exec({{"command", "echo one; echo two >&2; exit 4"}, {"background", true}});
    ASSERT_TRUE(started);
    // The child is left unreaped, so job_output can still collect its exit code 4.
    ASSERT_TRUE(run_until_ended((*started)["pid"]));
    auto ended = job_output({{"job", 1}, {"forget", true}});
    ASSERT_TRUE(ended) << qv::test::error_of(ended);
    EXPECT_EQ((*ended)["code"], 4);
    EXPECT_EQ((*ended)["running"], false);
    const std::string output = (*ended)["output"];
    // Standard output and standard error may arrive in either order, so both are accepted.
    EXPECT_TRUE(output == "one\ntwo\n" || output == "two\none\n") << output;
    EXPECT_EQ(qv::test::error_of(job_output({{"job", 1}})), "no background job 1");
    EXPECT_EQ(qv::test::error_of(job_kill(1)), "no background job 1");
}

TEST_F(CommandTools, a_job_keeps_only_the_last_256_KiB_of_its_output) {
    auto started = exec({{"command", "head -c 1000000 /dev/zero | tr '\\0' a; printf END"},
                         {"background", true}});
    ASSERT_TRUE(started);
    ASSERT_TRUE(run_until_ended((*started)["pid"]));
    auto first = job_output({{"job", 1}, {"max_output", 1'000'000}});
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["truncated"], true);
    // The command writes 1,000,003 bytes, of which the last 262,144 are kept. The request is held
    // to 128,000, or 64,000 for each end, which leaves 134,144 out. That count covers only the
    // kept bytes, not those dropped earlier, and the tail is 63,997 letters plus END.
    EXPECT_EQ((*first)["output"], repeated('a', 64'000) + "\n\u2026[134144 bytes omitted]\u2026\n" +
                                      repeated('a', 63'997) + "END");
    // Reading doesn't use up the output: without "forget", a second call gives the same text.
    auto second = job_output({{"job", 1}, {"max_output", 1'000'000}});
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["output"], (*first)["output"]);
    // A job that already ended is still "killed".
    EXPECT_EQ(*job_kill(1), (json{{"job", 1}, {"killed", true}}));
}

TEST_F(CommandTools, job_kill_kills_the_whole_group) {
    auto started = exec({{"command", "sleep 1000 & echo $! > child; wait"}, {"background", true}});
    ASSERT_TRUE(started);
    const pid_t leader = (*started)["pid"];
    // $! is the pid of the sleep, so once the file can be read both processes exist and the count
    // of two below doesn't depend on timing.
    ASSERT_GT(wait_for_pid_file("child"), 0);
    EXPECT_EQ(qv::test::live_group_members(leader).size(), 2u);
    EXPECT_EQ(*job_kill(1), (json{{"job", 1}, {"killed", true}}));
    EXPECT_TRUE(qv::test::group_ends(leader));
}

TEST_F(CommandTools, the_table_kills_every_group_when_the_program_ends) {
    auto started = exec({{"command", "sleep 1000 & wait"}, {"background", true}});
    ASSERT_TRUE(started);
    const pid_t leader = (*started)["pid"];
    // Called directly in place of a real program end. The event loop isn't run afterwards, so the
    // kill must not depend on it.
    tools::job_table().kill_all_groups();
    EXPECT_TRUE(qv::test::group_ends(leader));
}

} // namespace
