/*
 * Puts together the fixed description of the application that its window is built from, and works
 * out where its data lives. generate_context parses the version constant first and gives up if it
 * is malformed; then it fills in names and sizes, draws the icon pixel by pixel and composes the
 * script for the page. The functions share only constants, so they can be called in any order.
 * application_data_folder stands apart from the context and reads the environment on each call.
 */
#include "desktop/app_context.hpp"

#include <charconv>
#include <cstdlib>

namespace qv::desktop {

namespace {

constexpr double main_width = 1180.0;
constexpr double main_height = 780.0;
constexpr double main_min_width = 560.0;
constexpr double main_min_height = 420.0;

// Accepts "0" and "38" but not "" or "08". from_chars takes no sign for an unsigned value, reports
// overflow as an error and stops at the first character that is no digit, so the check of end is
// what turns away "3x".
Result<unsigned> parse_version_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return fail("not a semantic version number: " + std::string(text));
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return fail("not a semantic version number: " + std::string(text));
    return value;
}

// Glyphs of a 5 x 7 font, one row a byte, the five low bits from the left.
constexpr std::uint8_t glyph_q[7] = {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D};
constexpr std::uint8_t glyph_v[7] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04};

// Pixels lie row by row, four bytes each: x 5, y 7 starts at byte (7 * 32 + 5) * 4 = 916. Both
// coordinates must be within 0 to 31. Pixels never put stay fully transparent, as the array starts
// zeroed.
void put(IconPixels& pixels, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto* pixel = &pixels[static_cast<std::size_t>((y * icon_size + x) * 4)];
    pixel[0] = r;
    pixel[1] = g;
    pixel[2] = b;
    pixel[3] = 255;
}

void draw_glyph(IconPixels& pixels, const std::uint8_t (&glyph)[7], int left, int top) {
    // Each font dot becomes a 2 x 2 block so the letters read at 32 pixels.
    for (int row = 0; row < 7; ++row) {
        for (int column = 0; column < 5; ++column) {
            // The mask moves from 0x10 for column 0 to 0x01 for column 4, so the highest of the
            // five bits is the leftmost dot.
            if (!(glyph[row] & (0x10 >> column))) continue;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    put(pixels, left + column * 2 + dx, top + row * 2 + dy, 255, 255, 255);
        }
    }
}

} // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    auto first_dot = text.find('.');
    // A missing first dot is passed on as npos; searching from npos + 1 would wrap to 0 and start
    // over.
    auto second_dot = first_dot == std::string_view::npos ? first_dot : text.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos) return fail("not a semantic version: " + std::string(text));
    auto major = parse_version_number(text.substr(0, first_dot));
    auto minor = parse_version_number(text.substr(first_dot + 1, second_dot - first_dot - 1));
    auto patch = parse_version_number(text.substr(second_dot + 1));
    if (!major || !minor || !patch) return fail("not a semantic version: " + std::string(text));
    return SemanticVersion{*major, *minor, *patch};
}

// Paints in layers, later ones over earlier: the rounded ground, the letters, then the bar.
IconPixels make_default_window_icon() {
    IconPixels pixels{};
    constexpr int inset = 1;
    constexpr int radius = 6;
    for (int y = inset; y < icon_size - inset; ++y) {
        for (int x = inset; x < icon_size - inset; ++x) {
            // Distance into the rounded corner, if the pixel lies in one.
            int cx = x < inset + radius ? inset + radius - x
                     : x >= icon_size - inset - radius ? x - (icon_size - inset - radius - 1)
                                                       : 0;
            int cy = y < inset + radius ? inset + radius - y
                     : y >= icon_size - inset - radius ? y - (icon_size - inset - radius - 1)
                                                       : 0;
            // The square covers 1 to 30 both ways, and cx and cy run from 1 next to the straight
            // part to 6 at the edge. Pixel (1, 1) gives 36 + 36 = 72, above 36, and stays
            // transparent; (3, 3) gives 16 + 16 = 32 and is painted.
            if (cx * cx + cy * cy > radius * radius) continue;
            put(pixels, x, y, 0x1B, 0x2A, 0x5C);
        }
    }
    // Each letter is 10 pixels wide and 14 high: x 5 to 14 and 17 to 26, rows 7 to 20. The bar
    // below spans the same 5 to 26.
    draw_glyph(pixels, glyph_q, 5, 7);
    draw_glyph(pixels, glyph_v, 17, 7);
    for (int y = 23; y < 26; ++y)
        for (int x = 5; x < 27; ++x) put(pixels, x, y, 0xF2, 0x8C, 0x28);
    return pixels;
}

// In the script, invoke posts a JSON text and expects a JSON reply whose ok decides whether value
// resolves or rejects the promise. listen wraps each handler anew, so one registered twice is
// called twice and removed separately. emit walks a copy of the set, so handlers may unsubscribe
// during a call, and one that throws does not keep the rest from running. __emit is not enumerable
// and must be defined before the freeze.
std::string page_interface_script(std::string_view version) {
    std::string script = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__QV_SHELL__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.qv;
  const post = channel ? channel.postMessage.bind(channel) : null;
  const listeners = new Map();
  const asText = (error) => String(error && error.message !== undefined ? error.message : error);
  function invoke(cmd, args) {
    if (!post) return Promise.reject('the window cannot reach the program');
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (error) {
      return Promise.reject(asText(error));
    }
    return post(text).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    }, (error) => { throw asText(error); });
  }
  function listen(name, handler) {
    const key = String(name);
    let set = listeners.get(key);
    if (!set) { set = new Set(); listeners.set(key, set); }
    const entry = (event) => handler(event);
    set.add(entry);
    return () => { set.delete(entry); };
  }
  function version() { return Promise.resolve(VERSION); }
  function emit(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try { entry({ event: name, payload: payload }); } catch (error) { console.error(error); }
    }
  }
  const shell = { invoke: invoke, listen: listen, version: version };
  Object.defineProperty(shell, '__emit', { value: emit });
  Object.freeze(shell);
  Object.defineProperty(window, '__QV_SHELL__', { value: shell, writable: false, configurable: false });
})();
)JS";
    // The version goes between the quotes unescaped, so it must hold no quote, backslash or line
    // break.
    std::string literal = "\"" + std::string(version) + "\"";
    // The marker must match the script text exactly; otherwise find gives npos and insert throws.
    // version() stands above the constant but reads it only when called.
    script.insert(script.find("  const shell ="), "  const VERSION = " + literal + ";\n");
    return script;
}

Result<ApplicationContext> generate_context(std::span<const AssetEntry> assets,
                                            std::span<const std::string_view> hashes) {
    auto version = parse_semantic_version(program_version);
    if (!version) return fail(version.error());
    ApplicationContext context;
    context.product_name = product_name;
    context.version = program_version;
    context.package_version = *version;
    context.package_name = package_name;
    context.identifier = app_identifier;
    context.main_window.title = product_name;
    context.main_window.width = main_width;
    context.main_window.height = main_height;
    context.main_window.min_width = main_min_width;
    context.main_window.min_height = main_min_height;
    context.default_window_icon = make_default_window_icon();
    // Both spans are views, so the arrays behind them must outlive the context.
    context.assets = assets;
    context.script_hashes = hashes;
    context.page_interface_script = page_interface_script(program_version);
    return context;
}

Result<std::filesystem::path> application_data_folder() {
    std::filesystem::path base;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // An empty or relative XDG_DATA_HOME is passed over like an unset one, and HOME decides. The
    // folder is only named here, not created.
    if (data_home && std::filesystem::path(data_home).is_absolute()) {
        base = data_home;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home || !std::filesystem::path(home).is_absolute())
            return fail("the application's data folder cannot be determined");
        base = std::filesystem::path(home) / ".local" / "share";
    }
    return base / std::string(app_identifier);
}

} // namespace qv::desktop
