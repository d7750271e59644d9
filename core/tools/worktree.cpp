/*
 * Makes a git worktree beside a repository by running the system's git as a child process.
 * create_worktree checks the folder, asks git for the repository's top folder, picks a free name
 * next to it from the clock and has git add the worktree there; each step needs the one before,
 * and the first failure ends the work. run_git gives those steps a blocking call: it drives the
 * coroutine run_with_limit on a private event loop and turns its outcome into a text or an error.
 */
#include "core/tools/worktree.hpp"

#include "base/utf8.hpp"
#include "core/tools/device_root.hpp"
#include "core/tools/project_folders.hpp"
#include "runtime/process.hpp"
#include "runtime/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

namespace qv::tools {

namespace {

namespace asio = boost::asio;

// 2020-01-01 00:00:00 UTC.
constexpr std::chrono::seconds tag_epoch{1'577'836'800};

// git's answers here are a path or a message; anything longer is cut, never held whole.
constexpr runtime::OutputLimits git_output_limits{.head = 64 * 1024, .tail = 0};

// The output limit can cut a character in half, so the bytes are made valid UTF-8 before they are
// trimmed.
std::string trimmed_text(const runtime::BoundedOutput& output) {
    return std::string(base::trim_white_space(base::to_valid_utf8(output.kept())));
}

// What one run of git came to: the completed process, or the text of a failure to run it.
struct GitRun {
    // Set once git ran to its end, even with a failing exit status; while it is empty, failure
    // holds the reason.
    std::optional<runtime::CompletedProcess> completed;
    std::string failure;
};

// Takes the options by value, so that they live in the coroutine's own frame while it is
// suspended.
asio::awaitable<GitRun> run_with_limit(runtime::SpawnOptions options, std::chrono::milliseconds limit) {
    GitRun run;
    auto process = runtime::Process::spawn(co_await asio::this_coro::executor, options);
    if (!process) {
        run.failure = "git is not available on this computer: " + process.error().text();
        co_return run;
    }
    // The result has two layers: the outer one is empty when the limit passed, the inner one tells
    // whether collecting the output worked.
    auto finished = co_await runtime::with_timeout(process->collect(git_output_limits), limit);
    if (!finished) {
        (void)process->kill_group(SIGKILL);
        // Cut to whole seconds, so a limit of 1500 ms is reported as 1 s.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        run.failure = "git did not finish within " + std::to_string(seconds) + " s";
        co_return run;
    }
    if (!*finished) {
        run.failure = (*finished).error().message();
        co_return run;
    }
    run.completed = std::move(**finished);
    co_return run;
}

} // namespace

// Clamps to 0 before the tag epoch, since a negative difference would become a huge unsigned
// number. 71 seconds after it, 71 % 36 gives "z" and 71 / 36 leaves 1, so the tag is "1z".
std::string worktree_base_tag(std::chrono::system_clock::time_point now) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    std::uint64_t seconds = since_epoch > tag_epoch ? static_cast<std::uint64_t>((since_epoch - tag_epoch).count()) : 0;
    constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string tag;
    // The body runs at least once, so that 0 gives "0" and not an empty tag.
    do {
        tag.insert(tag.begin(), digits[seconds % 36]);
        seconds /= 36;
    } while (seconds != 0);
    return tag;
}

Result<std::string> run_git(const std::vector<std::string>& arguments, std::chrono::milliseconds time_limit) {
    runtime::SpawnOptions options;
    options.argv.reserve(arguments.size() + 1);
    options.argv.push_back("git");
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = runtime::current_environment();
    options.path_search = runtime::PathSearch::on;
    options.stdin_mode = runtime::Stdio::null_device;

    // A loop of its own: this runs on the pool for blocking work, not on the runtime. The
    // loop runs on after the task ends until the child is reaped.
    asio::io_context loop;
    // The completion handler writes here by reference; this holds because loop.run() below calls
    // it and returns before the variable goes away.
    std::optional<GitRun> run;
    asio::co_spawn(loop, run_with_limit(std::move(options), time_limit),
                   [&run](std::exception_ptr failure, GitRun result) {
                       if (!failure) {
                           run = std::move(result);
                           return;
                       }
                       // Leaves completed empty, so the check after the loop picks the failure
                       // text and the exception does not leave run_git.
                       run.emplace();
                       try {
                           std::rethrow_exception(failure);
                       } catch (const std::exception& error) {
                           run->failure = std::string("running git: ") + error.what();
                       } catch (...) {
                           run->failure = "running git failed";
                       }
                   });
    loop.run();
    if (!run || !run->completed) return fail(run ? run->failure : std::string("running git failed"));
    if (!run->completed->status.success()) return fail(trimmed_text(run->completed->err));
    return trimmed_text(run->completed->out);
}

Result<std::string> create_worktree(std::string_view folder) {
    return create_worktree(folder, std::chrono::system_clock::now());
}

Result<std::string> create_worktree(std::string_view folder, std::chrono::system_clock::time_point now,
                                    std::chrono::milliseconds time_limit) {
    auto canonical = check_project_folder(folder);
    if (!canonical) return fail(canonical.error());

    // The folder may lie deep inside the repository: for "/home/u/app/src" git answers
    // "/home/u/app".
    auto top = run_git({"-C", canonical->native(), "rev-parse", "--show-toplevel"}, time_limit);
    if (!top || top->empty()) return fail(std::string(folder) + " is not in a Git repository");
    const std::filesystem::path top_folder(*top);

    const std::string base_tag = worktree_base_tag(now);
    const std::string last = top_folder.filename().native();
    const std::string repository_name = last.empty() ? std::string("repo") : base::to_valid_utf8(last);
    // A bare root such as "/" has no relative path, and so no place beside it for the new folder.
    if (!top_folder.has_relative_path()) return fail("the repository has no parent folder");
    const std::filesystem::path parent = top_folder.parent_path();

    std::string tag = base_tag;
    std::filesystem::path candidate;
    // Calls within the same second share a base tag, so a taken name gets a counter: "34r9c0",
    // then "34r9c0-1", "34r9c0-2". The first failing stat ends the search.
    for (std::uint64_t attempt = 0;; ++attempt) {
        tag = attempt == 0 ? base_tag : base_tag + "-" + std::to_string(attempt);
        candidate = parent / (repository_name + "-qv-" + tag);
        struct stat status {};
        if (::stat(candidate.c_str(), &status) != 0) break;
    }

    // The tag is the one the loop stopped at, so branch and folder carry the same ending.
    auto added = run_git({"-C", top_folder.native(), "worktree", "add", "-b", "qv/" + tag, candidate.native()},
                         time_limit);
    if (!added) return fail(added.error());

    auto made = canonicalize_plain(candidate);
    if (!made) return fail(made.error());
    return base::to_valid_utf8(made->native());
}

} // namespace qv::tools
