// How many processes, helpers included, run with exactly this browser profile: the tests'
// check that no browser part is left behind.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qv::test {

inline int processes_on_profile(const std::filesystem::path& profile) {
    const std::string wanted = "--user-data-dir=" + profile.string();
    int count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        std::ifstream in(entry->path() / "cmdline", std::ios::binary);
        const std::string arguments((std::istreambuf_iterator<char>(in)), {});
        std::size_t from = 0;
        while (from < arguments.size()) {
            auto stop = arguments.find('\0', from);
            if (stop == std::string::npos) stop = arguments.size();
            if (arguments.compare(from, stop - from, wanted) == 0) {
                ++count;
                break;
            }
            from = stop + 1;
        }
    }
    return count;
}

} // namespace qv::test
