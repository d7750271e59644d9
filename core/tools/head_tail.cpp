#include "core/tools/head_tail.hpp"

#include "core/tools/utf8.hpp"

namespace qv::tools {

namespace {

// How many bytes of the invalid sequence at `offset` one U+FFFD stands for: a lead byte and
// the continuation bytes that could still have completed it.
std::size_t invalid_sequence_length(std::string_view text, std::size_t offset) {
    const auto lead = static_cast<unsigned char>(text[offset]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 1;
    }
    std::size_t taken = 1;
    while (taken < length && offset + taken < text.size()) {
        const auto next = static_cast<unsigned char>(text[offset + taken]);
        if (next < low || next > high) break;
        low = 0x80;
        high = 0xBF;
        ++taken;
    }
    return taken;
}

} // namespace

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    std::size_t at = 0;
    while (at < bytes.size()) {
        const CodePointAt found = code_point_at(bytes, at);
        if (found.valid) {
            out.append(bytes.substr(at, found.length));
            at += found.length;
            continue;
        }
        out += "\xEF\xBF\xBD";
        at += invalid_sequence_length(bytes, at);
    }
    return out;
}

namespace {

CutText joined(std::string_view head, std::uint64_t omitted, std::string_view tail) {
    CutText cut;
    cut.text = lossy_utf8(head);
    cut.text += "\n\u2026[" + std::to_string(omitted) + " bytes omitted]\u2026\n";
    cut.text += lossy_utf8(tail);
    cut.truncated = true;
    return cut;
}

} // namespace

CutText head_tail_truncate(std::string_view bytes, std::size_t limit) {
    if (bytes.size() <= limit) return {lossy_utf8(bytes), false};
    const std::size_t half = limit / 2;
    return joined(bytes.substr(0, half), bytes.size() - 2 * half,
                  bytes.substr(bytes.size() - half));
}

runtime::OutputLimits head_tail_limits(std::size_t limit) {
    // head + tail is the whole limit, so output that fits is kept whole even for an odd limit.
    return {.head = limit / 2, .tail = limit - limit / 2};
}

CutText head_tail_text(const runtime::BoundedOutput& output, std::size_t limit) {
    if (output.total() <= limit) return {lossy_utf8(output.kept()), false};
    const std::size_t half = limit / 2;
    std::string_view tail = output.tail();
    tail.remove_prefix(tail.size() - half);
    return joined(std::string_view(output.head()).substr(0, half), output.total() - 2 * half, tail);
}

} // namespace qv::tools
