/*
 * Decides how a command starts and which variables it may inherit. sandbox_command reads its
 * switch and PATH, looks for bubblewrap, and either puts the command behind bubblewrap's arguments
 * or falls back to run_unsandboxed; the flag in the result tells the caller which happened. The
 * environment filter stands apart: sandbox_command does not call scrub_child_env, so whoever
 * starts the command has to apply it.
 */
#include "core/tools/sandbox.hpp"

#include "core/tools/head_tail.hpp"
#include "core/tools/network_switch.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <sys/stat.h>

namespace qv::tools {

namespace {

// A variable that is set, valid UTF-8 and exactly "off".
bool is_off(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == "off";
}

} // namespace

SandboxedCommand run_unsandboxed(std::string program, std::vector<std::string> args) {
    return {std::move(program), std::move(args), false};
}

std::optional<std::string> find_bubblewrap(std::string_view path_variable) {
    std::size_t start = 0;
    // For "/usr/bin::bin:/opt/" this tries "/usr/bin/bwrap", skips the empty entry and "bin", then
    // tries "/opt/bwrap". The last entry has no colon after it, so the end is tested only after
    // that entry has been tried.
    for (;;) {
        const std::size_t colon = path_variable.find(':', start);
        const std::string_view entry = path_variable.substr(
            start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (entry.starts_with('/')) {
            std::string candidate(entry);
            if (!candidate.ends_with('/')) candidate += '/';
            candidate += "bwrap";
            struct stat status {};
            if (::stat(candidate.c_str(), &status) == 0) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        start = colon + 1;
    }
}

SandboxedCommand sandbox_command(const std::filesystem::path& work_folder, std::string program,
                                 std::vector<std::string> args) {
    if (is_off("QAVO_SANDBOX")) return run_unsandboxed(std::move(program), std::move(args));
    const char* path_variable = std::getenv("PATH");
    // The null test must come first, since the validity check reads the string.
    if (path_variable == nullptr || !base::is_valid_utf8(path_variable))
        return run_unsandboxed(std::move(program), std::move(args));
    auto bubblewrap = find_bubblewrap(path_variable);
    if (!bubblewrap) return run_unsandboxed(std::move(program), std::move(args));

    // bubblewrap carries out its mounts in the order given, so the writable bind of this folder
    // has to follow the read-only bind of "/", which would otherwise cover it.
    const std::string folder = base::to_valid_utf8(work_folder.native());
    // Our additions go first, so the rest keeps its order: "--unshare-net", when it is there,
    // follows the "--chdir" pair right before the command. "--new-session" takes the command
    // out of the process group that our kills reach; with a process namespace of its own the
    // whole sandbox still ends when bubblewrap is killed, grandchildren included.
    std::vector<std::string> list{"--die-with-parent", "--new-session", "--unshare-pid",
                                  "--ro-bind", "/",    "/",     "--dev",   "/dev",
                                  "--bind",    folder, folder,  "--chdir", folder};
    if (!network_allowed()) list.emplace_back("--unshare-net");
    // bubblewrap stops reading its own options at the command's name, so an option added after
    // this point would go to the command instead.
    list.push_back(std::move(program));
    std::move(args.begin(), args.end(), std::back_inserter(list));
    return {base::to_valid_utf8(*bubblewrap), std::move(list), true};
}

bool is_secret_env_name(std::string_view name) {
    std::string upper(name);
    // Only a to z are shifted, by 32, so the result does not depend on the locale and the bytes of
    // multi-byte characters stay as they are.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    if (upper.size() >= 5 && upper.starts_with("QAVO_")) return true;
    static constexpr std::array<std::string_view, 6> words{"KEY",    "TOKEN",  "SECRET",
                                                           "PASSWORD", "PASSWD", "CREDENTIAL"};
    // A word counts anywhere in the name, so harmless names can match too: "MONKEY_PATH" holds KEY
    // and is dropped.
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return upper.find(word) != std::string::npos; });
}

std::vector<std::string> scrub_child_env(std::vector<std::string> environment) {
    std::erase_if(environment, [](const std::string& entry) {
        // Only the name is judged: "API_TOKEN=x" goes, "NOTE=my key" stays. An entry without "="
        // is judged whole, because substr takes the missing position as the end.
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        return is_secret_env_name(base::to_valid_utf8(name));
    });
    return environment;
}

} // namespace qv::tools
