// Long command output keeps its two ends: the first and the last half of the limit, with a
// line in between that says how many bytes were left out.
#pragma once

#include "runtime/pipe.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::tools {

struct CutText {
    std::string text;
    bool truncated = false;
};

// The bytes as UTF-8 text (every byte that starts no valid sequence one U+FFFD) when they are at most `limit`;
// otherwise "{head}\n…[{n} bytes omitted]…\n{tail}", head and tail limit/2 bytes each, each
// decoded on its own, so a character cut at a seam becomes U+FFFD.
[[nodiscard]] CutText head_tail_truncate(std::string_view bytes, std::size_t limit);

// The keeping side of the same cut for output that arrives in pieces: the limits under which
// a BoundedOutput holds exactly what head_tail_text needs, whatever the stream's length.
[[nodiscard]] runtime::OutputLimits head_tail_limits(std::size_t limit);

// head_tail_truncate of the whole stream, from what a BoundedOutput kept under
// head_tail_limits(limit).
[[nodiscard]] CutText head_tail_text(const runtime::BoundedOutput& output, std::size_t limit);

} // namespace qv::tools
