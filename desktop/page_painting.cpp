#include "desktop/page_painting.hpp"

#include "runtime/process.hpp"

#include <cstdlib>
#include <system_error>

namespace qv::desktop {

namespace {

// WebKit reads it in each web process it starts; "1" makes that process paint with Skia on
// the processor.
constexpr const char* processor_painting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

} // namespace

bool has_render_node(const std::filesystem::path& device_folder) {
    std::error_code error;
    std::filesystem::directory_iterator entries(device_folder, error);
    if (error) return false;
    for (const auto& entry : entries) {
        if (entry.path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

void choose_page_painting() {
    if (std::getenv(processor_painting) != nullptr) return;
    if (has_render_node("/dev/dri")) return;
    runtime::set_helper_environment(processor_painting, "1");
}

} // namespace qv::desktop
