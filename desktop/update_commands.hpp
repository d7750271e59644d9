// The two commands on the kept release notice: `verify_download` checks a build the person
// downloaded by hand; `apply_update` downloads this platform's build over HTTPS into a fresh
// private folder, checks it against the signed manifest, starts the AppImage's replacement and
// ends the program.
#pragma once

#include <string>
#include <string_view>

namespace qv::desktop {

// The part of the URL after its last "/" (a query or fragment kept as it is); "update.bin" when
// that part is empty or holds "..".
[[nodiscard]] std::string download_file_name(std::string_view url);

inline constexpr std::string_view update_in_progress = "an update is already being applied";

// Tests only: forgets a finished apply_update (which otherwise ends the program and keeps
// every later one out).
void allow_another_update_for_tests();

} // namespace qv::desktop
