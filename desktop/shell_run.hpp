// The front end's own shell prompt (`run_shell`: one command line in the user's login shell
// inside a project folder), its small JSON fetches (`seats`) and the installer's invitation
// code (`installer_code`).
#pragma once

#include "runtime/pipe.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace qv::desktop {

// The answer's output is cut to its last this many bytes.
inline constexpr std::size_t shell_output_bytes = 30000;

// Standard output, then (when standard error holds more than blanks) a line feed if needed and
// standard error, each as text; longer than 30,000 bytes: "…\n" and the last 30,000 bytes
// from the first character boundary on. The streams are kept as bounded tails while they are
// read (shell_stream_limits), so a command that prints without end cannot fill the memory.
[[nodiscard]] std::string shell_output_text(const runtime::BoundedOutput& out,
                                            const runtime::BoundedOutput& err);
[[nodiscard]] runtime::OutputLimits shell_stream_limits();

// Tests only: the 120-second limit of a shell run.
void set_shell_limit_for_tests(std::chrono::milliseconds limit);

// The name of the installer's file among the program's resources.
inline constexpr std::string_view installer_file_name = "installer-name.txt";

} // namespace qv::desktop
