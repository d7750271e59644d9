// The family the page's text is drawn in. The page's style names the generic sans-serif family
// first, and the web view maps that generic family to the desktop's interface font, the one GTK
// draws its own widgets in ("Cantarell" on GNOME, "Noto Sans" on KDE). Naming each desktop's
// font in the style instead would cost a font lookup per missing name, size and weight before
// the page's first layout (WebKitGTK resolves no system-ui either).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::desktop {

// The family to map the generic sans-serif family to, from the family list of GTK's interface
// font (its "gtk-font-name" without style and size, e.g. "Cantarell" or "Noto Sans, Cantarell"):
// the first family named, when it is not itself a generic name (fontconfig resolves those the
// same way unaided) and `installed` finds it. WebKitGTK takes no family that is not installed,
// so mapping to a missing one would leave the Latin text to the Chinese fonts further down the
// style's list. Nothing when no family qualifies: the library's own mapping stays.
[[nodiscard]] std::optional<std::string> interface_font_family(
    std::string_view families, const std::function<bool(const std::string&)>& installed);

} // namespace qv::desktop
