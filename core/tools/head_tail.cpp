/*
 * Cuts long output to its two ends, from a complete byte string or from the head and tail a
 * BoundedOutput kept. Both ways slice raw bytes to limit/2 per side before decoding and share one
 * joining step.
 */
#include "core/tools/head_tail.hpp"

#include "base/utf8.hpp"

namespace qv::tools {

namespace {

CutText joined(std::string_view head, std::uint64_t omitted, std::string_view tail) {
    CutText cut;
    cut.text = base::to_valid_utf8(head);
    cut.text += "\n\u2026[" + std::to_string(omitted) + " bytes omitted]\u2026\n";
    cut.text += base::to_valid_utf8(tail);
    cut.truncated = true;
    return cut;
}

} // namespace

CutText head_tail_truncate(std::string_view bytes, std::size_t limit) {
    if (bytes.size() <= limit) return {base::to_valid_utf8(bytes), false};
    const std::size_t half = limit / 2;
    // For 12 bytes and a limit of 5, half is 2 and 12 - 4 = 8 bytes are omitted.
    return joined(bytes.substr(0, half), bytes.size() - 2 * half,
                  bytes.substr(bytes.size() - half));
}

runtime::OutputLimits head_tail_limits(std::size_t limit) {
    // head + tail is the whole limit, so output that fits is kept whole even for an odd limit.
    return {.head = limit / 2, .tail = limit - limit / 2};
}

CutText head_tail_text(const runtime::BoundedOutput& output, std::size_t limit) {
    if (output.total() <= limit) return {base::to_valid_utf8(output.kept()), false};
    const std::size_t half = limit / 2;
    std::string_view tail = output.tail();
    // The kept tail may be one byte longer than half: 3 against 2 for a limit of 5.
    tail.remove_prefix(tail.size() - half);
    return joined(std::string_view(output.head()).substr(0, half), output.total() - 2 * half, tail);
}

} // namespace qv::tools
