// How the window's web view paints its layers. Without a graphics processor the library's
// "GPU" painting runs on an OpenGL emulated on the processor (llvmpipe): the same pixels as its
// own processor painting, at the cost of compiling shaders and keeping the emulated device's
// caches: tens of MiB more in the page's process and more processor time before the page
// shows. So the program asks for processor painting when no render node of a graphics driver
// exists, and leaves the choice to the library otherwise.
#pragma once

#include <filesystem>

namespace qv::desktop {

// True when `device_folder` (normally /dev/dri) holds a render node ("renderD…"): a graphics
// driver that can draw without a display server's help.
[[nodiscard]] bool has_render_node(const std::filesystem::path& device_folder);

// Called once at start-up, before any thread starts (it sets an environment variable that the
// web view's processes read). A choice the user made in the environment is kept.
void choose_page_painting();

} // namespace qv::desktop
