// The JSON reader: turns the bytes of one message into a flat document that keeps what the
// message readers need and a general-purpose JSON library throws away: object members in the
// order the text holds them, duplicates included, the end offset of every value and key (so
// that an error can say "at line L column C"), and the three number kinds kept apart
// (non-negative integer, negative integer, floating point).
#pragma once

#include "base/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::protocol::json {

// The kinds a value can have. The three number kinds are never mixed: an integer written
// without fraction or exponent that fits in 64 bits is `unsigned_integer` or
// `negative_integer`; everything else numeric ("1.0", "1e2", "-0", 2^64) is `floating`.
enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer,
    negative_integer,
    floating,
    string,
    array,
    object,
};

// Arrays and objects may nest this deep, the outermost counting as the first level.
inline constexpr int max_depth = 127;

// One value of a parsed document, 16 bytes. Nodes are stored in document order (a container
// is followed by its whole subtree), so a container knows where its subtree ends and
// siblings are found without pointers. An object's children alternate key, value.
struct Node {
    // Number bits; a boolean's 0 or 1; a string's offset (high half) and length (low half);
    // a container's index one past its subtree's last node.
    std::uint64_t payload = 0;
    std::uint32_t end = 0;   // offset in the text just past this value's last byte
    std::uint32_t bits = 0;  // kind (bits 0-2), string in storage (bit 3), count (bits 4-31)

    static constexpr std::uint32_t in_storage_bit = 8;
    static constexpr std::uint32_t max_count = (std::uint32_t{1} << 28) - 1;

    Kind kind() const { return static_cast<Kind>(bits & 7); }
    bool boolean() const { return payload != 0; }
    // A string that held escapes lives in the document's storage, not in the text.
    bool in_storage() const { return (bits & in_storage_bit) != 0; }
    // Elements or members of a container; saturates, so it is only a size hint.
    std::size_t count() const { return bits >> 4; }
};
static_assert(sizeof(Node) == 16);

// A syntax error: the text of the error and how many bytes of the input the reader had
// taken when it stopped.
struct SyntaxError {
    std::string text;
    std::size_t offset = 0;
};

// A parsed JSON value. It refers to the text it was parsed from (strings without escapes
// are not copied), so the text must outlive the document. Nodes live in blocks that never
// move, so a large document costs its nodes and no more.
class Document {
public:
    const Node& node(std::size_t index) const { return blocks_[index >> block_shift_][index & block_mask()]; }
    std::size_t node_count() const { return node_count_; }
    // The index of the node after `index` and its whole subtree.
    std::size_t next_sibling(std::size_t index) const;
    std::string_view string(std::size_t index) const;
    // Offset just past the parsed value; only blanks may follow it.
    std::size_t value_end() const { return value_end_; }
    std::string_view text() const { return text_; }
    // The owner's promise that the document is read once, front to back, and never looked
    // back on (a message reader's document, dropped once its message is read). The readers
    // that only see it as const may then `pass` it, so that the nodes already turned into
    // records or values are freed while the rest is read, and the document and what it turns
    // into are never both whole in memory.
    void mark_read_once() { read_once_ = true; }
    // Nothing before `index` will be read again: on a document marked read once, frees the
    // blocks that hold only such nodes; on any other, does nothing.
    void pass(std::size_t index) const {
        if (read_once_) free_blocks_before(index);
    }

private:
    friend class Parser;
    std::size_t block_mask() const { return (std::size_t{1} << block_shift_) - 1; }
    Node& mutable_node(std::size_t index) { return blocks_[index >> block_shift_][index & block_mask()]; }
    std::size_t push(Node node);
    void free_blocks_before(std::size_t index) const;

    std::string_view text_;
    // Mutable for `pass`: freeing passed nodes changes nothing a reader may still look at.
    mutable std::vector<std::unique_ptr<Node[]>> blocks_;
    std::size_t block_shift_ = 4;
    std::size_t node_count_ = 0;
    mutable std::size_t released_blocks_ = 0;
    bool read_once_ = false;
    std::string storage_;
    std::size_t value_end_ = 0;
};

// Parses one JSON value with optional blanks before it. What follows the value is not
// looked at: message readers check for trailing characters only after the message's fields
// are read (`check_trailing`).
[[nodiscard]] std::expected<Document, SyntaxError> parse_value(std::string_view text);

// "trailing characters" when anything but blanks follows the parsed value.
[[nodiscard]] std::expected<void, SyntaxError> check_trailing(std::string_view text,
                                                              std::size_t value_end);

// Line (from 1) and column (bytes of that line up to and including the last byte taken).
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 0;
};
TextPosition position_at(std::string_view text, std::size_t offset);

// "<message> at line L column C".
std::string with_position(std::string_view message, std::string_view text, std::size_t offset);

// Reads a whole JSON text (blanks allowed around the value) into an in-memory value; a later
// duplicate key wins. Errors carry their position.
[[nodiscard]] Result<nlohmann::json> read_text(std::string_view text);

// Builds the in-memory value of the node at `index`; on a document marked read once, the
// nodes are freed as they become values.
nlohmann::json to_value(const Document& document, std::size_t index);

} // namespace qv::protocol::json
