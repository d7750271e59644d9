// How a command of the exec tool is started: inside bubblewrap, which shows it the whole file
// system read-only except the work folder (and no network while commands may not use it), or
// as a plain child. Also the environment a command inherits, without secret-looking variables.
//
// bubblewrap is looked up on the absolute entries of PATH only: an empty or relative entry
// names a folder relative to the program's current directory, where anyone who can write
// there could plant a "bwrap" that would then run every command. The sandbox also dies with
// the program (--die-with-parent) and runs in a session of its own (--new-session), so a
// command cannot outlive the device or push input into the terminal it was started from; and
// in a process namespace of its own (--unshare-pid), because the new session takes the
// command out of the process group that every kill reaches: killing bubblewrap then ends
// everything the command started.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tools {

struct SandboxedCommand {
    std::string program;
    std::vector<std::string> args;
    bool sandboxed = false; // program is bubblewrap and the command is at the end of args
};

// The command as it is, not sandboxed.
[[nodiscard]] SandboxedCommand run_unsandboxed(std::string program, std::vector<std::string> args);

// The sandbox decision for one command, made anew each time from "QAVO_SANDBOX", "PATH" and
// the network switches.
[[nodiscard]] SandboxedCommand sandbox_command(const std::filesystem::path& work_folder,
                                               std::string program, std::vector<std::string> args);

// Where bubblewrap is: the first absolute PATH entry holding "bwrap" (following links), or
// nothing.
[[nodiscard]] std::optional<std::string> find_bubblewrap(std::string_view path_variable);

// Whether a variable name looks like it holds a secret: "QAVO_" at the start, or KEY, TOKEN,
// SECRET, PASSWORD, PASSWD or CREDENTIAL anywhere, ASCII letters compared in upper case.
[[nodiscard]] bool is_secret_env_name(std::string_view name);

// `environment` ("NAME=value" entries) without the entries whose names is_secret_env_name
// accepts (names that are not UTF-8 are judged with U+FFFD in place of the invalid bytes).
[[nodiscard]] std::vector<std::string> scrub_child_env(std::vector<std::string> environment);

} // namespace qv::tools
