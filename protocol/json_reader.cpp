/*
 * Parses one JSON value into a flat sequence of nodes in document order and can turn that into an
 * nlohmann::json value. Parser descends recursively, pushing a container's node before its
 * children and completing it at the closing bracket. Strings without escapes remain references
 * into the input, so the text must outlive the Document; strings with escapes are decoded into
 * storage the document's strings share. Errors carry a byte offset, which with_position turns into
 * line and column. read_text runs the whole path: parse_value, check_trailing, then to_value,
 * which reports each node it reaches to the document.
 */
#include "protocol/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

namespace qv::protocol::json {

namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is not a hex digit, which hex_escape reports as an invalid escape.
int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point of at most 0x10FFFF that is no surrogate; escape() sorts those out first.
// For example 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// True when any of the 8 bytes of `word` ends an ordinary run of string bytes: a quotation
// mark, a backslash, a control character or a non-ASCII byte.
bool word_needs_attention(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // Subtracting 1 from a zero byte borrows and sets its top bit, while `~x` rules out bytes
    // whose top bit was set already. XOR with a repeated character first turns that character into
    // zero, so the same test finds quotation marks and backslashes.
    auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    // The same borrow trick with 0x20: a newline gives 0x0A - 0x20 = 0xEA, whose top bit is set.
    // Bytes from 0x80 up are left out here and caught by `word & highs`.
    const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    const std::uint64_t quote = has_zero(word ^ (ones * '"'));
    const std::uint64_t backslash = has_zero(word ^ (ones * '\\'));
    return ((word & highs) | below_space | quote | backslash) != 0;
}

} // namespace

// A recursive descent parser that serves for one run, because run() moves the document out. The
// reading methods start with pos_ on the first byte of their item and leave it just behind the
// item on success. On false, error_ has been set and the callers pass the false straight up
// without using the partly built nodes.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {
        document_.text_ = text;
        // Blocks grow with the text: 16 nodes for a small message, 4096 (64 KiB) for large ones.
        std::size_t shift = 4;
        while (shift < 12 && (std::size_t{1} << shift) < text.size() / 16) ++shift;
        // A text of 8,000 bytes gives 8000 / 16 = 500, so the shift stops at 9 and blocks hold 512
        // nodes.
        document_.block_shift_ = shift;
    }

    std::expected<Document, SyntaxError> run() {
        // Node ends are stored in 32 bits, and string positions and lengths share one 64-bit
        // payload, so offsets must fit in 32 bits. Decoded strings fit as well, since an escape is
        // longer than the bytes it produces.
        if (text_.size() >= std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(SyntaxError{"input too large", 0});
        }
        if (!value(0)) return std::unexpected(std::move(error_));
        // Text behind the value is not looked at here; the caller passes this offset to
        // check_trailing.
        document_.value_end_ = pos_;
        return std::move(document_);
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    // Callers must have ruled out the end of the text. The cast makes bytes from 0x80 up compare
    // as 128 to 255 rather than as negative numbers.
    unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

    void skip_blanks() {
        while (pos_ < text_.size() && is_blank(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }

    // Returns false so that a caller can record the error and leave in one statement. The offset
    // is clamped to the text, as position_at counts the bytes before it.
    bool fail(std::string_view text, std::size_t offset) {
        error_ = SyntaxError{std::string(text), std::min(offset, text_.size())};
        return false;
    }
    // An error about the byte the reader is looking at: the position includes that byte.
    bool fail_here(std::string_view text) { return fail(text, pos_ + 1); }
    bool fail_eof(std::string_view text) { return fail(text, text_.size()); }

    // The kind occupies the low four bits of `bits`; close() later adds a container's count above
    // them. Callers keep the returned index and look the node up again when they need it.
    std::size_t push(Kind kind) {
        Node fresh;
        fresh.bits = static_cast<std::uint32_t>(kind);
        return document_.push(fresh);
    }
    Node& node(std::size_t index) { return document_.mutable_node(index); }
    void finish(std::size_t index) { node(index).end = static_cast<std::uint32_t>(pos_); }

    // `depth` is the number of containers around this value. The first call pushes the root as
    // node 0, the index at which read_text starts.
    bool value(int depth) {
        skip_blanks();
        if (at_end()) return fail_eof("EOF while parsing a value");
        switch (peek()) {
        case 'n': return literal("null", Kind::null, false);
        case 't': return literal("true", Kind::boolean, true);
        case 'f': return literal("false", Kind::boolean, false);
        case '"': {
            const std::size_t index = push(Kind::string);
            return string(index);
        }
        case '[': return array(depth + 1);
        case '{': return object(depth + 1);
        default:
            if (peek() == '-' || is_digit(peek())) return number();
            return fail_here("expected value");
        }
    }

    // The first byte was matched by value(), so comparison starts at the second. A longer word
    // such as "nullx" passes here, and the extra byte is refused by the enclosing container or by
    // check_trailing.
    bool literal(std::string_view word, Kind kind, bool boolean) {
        ++pos_;
        for (std::size_t i = 1; i < word.size(); ++i) {
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (text_[pos_++] != word[i]) return fail("expected ident", pos_);
        }
        const std::size_t index = push(kind);
        node(index).payload = boolean ? 1 : 0;
        finish(index);
        return true;
    }

    // Checks the JSON grammar by hand while collecting the integer value, then stores an unsigned
    // integer, a negative integer or a double. The positions of the digits are kept because an
    // out-of-range double needs them again.
    bool number() {
        const std::size_t start = pos_;
        const bool negative = peek() == '-';
        if (negative) ++pos_;
        if (at_end()) return fail_eof("EOF while parsing a value");

        std::uint64_t magnitude = 0;
        bool too_long = false;
        const std::size_t integer_start = pos_;
        // A leading zero must stand alone: "0" and "0.5" are accepted, "01" is an error.
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && is_digit(peek())) return fail_here("invalid number");
        } else if (is_digit(peek())) {
            while (!at_end() && is_digit(peek())) {
                const unsigned digit = peek() - '0';
                // Tests for overflow before multiplying. With magnitude 1844674407370955161 a
                // further 5 just fits in 64 bits, but a 6 sets too_long; the number is then read
                // as a double and magnitude is not used.
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_long = true;
                else magnitude = magnitude * 10 + digit;
                ++pos_;
            }
        } else {
            // Reached only after a minus sign that no digit follows; stepping over the byte first
            // makes the error position include it.
            ++pos_;
            return fail("invalid number", pos_);
        }
        const std::size_t integer_end = pos_;

        bool floating = too_long;
        std::size_t fraction_start = pos_, fraction_end = pos_;
        if (!at_end() && peek() == '.') {
            ++pos_;
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (!is_digit(peek())) return fail_here("invalid number");
            fraction_start = pos_;
            while (!at_end() && is_digit(peek())) ++pos_;
            fraction_end = pos_;
            floating = true;
        }
        std::int64_t exponent = 0;
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            bool exponent_negative = false;
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                exponent_negative = peek() == '-';
                ++pos_;
            }
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (!is_digit(peek())) return fail_here("invalid number");
            // Digits are still consumed after the value saturates. It can grow past 2^40 only
            // once, so it stays below about 1.1 * 10^13 and cannot overflow.
            while (!at_end() && is_digit(peek())) {
                // Saturate: only the sign matters once the exponent is this large.
                if (exponent < (std::int64_t{1} << 40)) exponent = exponent * 10 + (peek() - '0');
                ++pos_;
            }
            if (exponent_negative) exponent = -exponent;
            floating = true;
        }

        if (!floating) {
            if (!negative) {
                const std::size_t index = push(Kind::unsigned_integer);
                node(index).payload = magnitude;
                finish(index);
                return true;
            }
            // "-0" and negative numbers beyond the 64-bit range are floating point.
            if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
                const std::size_t index = push(Kind::negative_integer);
                // For "-5" the payload is 0xFFFFFFFFFFFFFFFB, which build_value casts back to -5.
                // A magnitude of exactly 2^63 still fits, as the smallest signed value.
                node(index).payload = ~magnitude + 1;  // two's complement of the magnitude
                finish(index);
                return true;
            }
        }

        double result = 0;
        // Converts from the sign onward, independent of locale. The grammar was checked above, so
        // from_chars has to stop exactly at pos_.
        const auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, result);
        // from_chars reports too large and too small with the same code and leaves `result` alone,
        // so the code below must tell them apart.
        if (ec == std::errc::result_out_of_range) {
            // Out of range either way: decide by the decimal exponent of the leading digit.
            std::int64_t leading = exponent;
            std::size_t first = integer_start;
            while (first < integer_end && text_[first] == '0') ++first;
            // With a nonzero integer digit, "1e400" gives 400 + 1 - 1 = 400. Without one,
            // "0.001e-400" has two zeros after the point and gives -400 - 3 = -403.
            if (first < integer_end) {
                leading += static_cast<std::int64_t>(integer_end - first) - 1;
            } else {
                std::size_t zeros = 0;
                while (fraction_start + zeros < fraction_end && text_[fraction_start + zeros] == '0') ++zeros;
                leading -= static_cast<std::int64_t>(zeros) + 1;
            }
            // A positive exponent means too large, which is an error; otherwise the number is too
            // close to zero and becomes a zero that keeps its sign.
            if (leading > 0) return fail("number out of range", pos_);
            result = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || end != text_.data() + pos_) {
            return fail("invalid number", pos_);
        }
        const std::size_t index = push(Kind::floating);
        node(index).payload = std::bit_cast<std::uint64_t>(result);
        finish(index);
        return true;
    }

    // Reads a string whose opening quotation mark is at pos_ into the node at `index`.
    bool string(std::size_t index) {
        ++pos_;
        const std::size_t start = pos_;
        // Stays null until the first escape, so a string without escapes is never copied.
        // `run_start` marks the first byte not yet copied to storage.
        std::string* storage = nullptr;
        std::size_t storage_start = 0;
        std::size_t run_start = pos_;
        while (true) {
            // Skips eight ordinary bytes at a time. memcpy permits any alignment, and byte order
            // does not matter because the test only asks whether some byte is special. The last
            // few bytes of the text go one by one.
            while (pos_ + 8 <= text_.size()) {
                std::uint64_t word;
                std::memcpy(&word, text_.data() + pos_, 8);
                if (word_needs_attention(word)) break;
                pos_ += 8;
            }
            if (at_end()) return fail_eof("EOF while parsing a string");
            const unsigned char c = peek();
            if (c == '"') {
                Node& target = node(index);
                if (storage == nullptr) {
                    // Start in the high half, length in the low half: in {"ab":1} the key has
                    // start 2 and length 2, so the payload is 0x0000000200000002.
                    target.payload = (std::uint64_t{start} << 32) | (pos_ - start);
                } else {
                    // Adds the bytes after the last escape. The payload then refers to storage
                    // instead of the text, and in_storage_bit tells Document::string which of the
                    // two to use.
                    storage->append(text_.data() + run_start, pos_ - run_start);
                    target.payload = (std::uint64_t{storage_start} << 32) | (storage->size() - storage_start);
                    target.bits |= Node::in_storage_bit;
                }
                ++pos_;
                finish(index);
                return true;
            }
            if (c == '\\') {
                if (storage == nullptr) {
                    // Storage is shared by the document's decoded strings, so the start is kept as
                    // an offset, which stays right when appending reallocates the buffer.
                    storage = &document_.storage_;
                    storage_start = storage->size();
                }
                // Copies the plain run before the backslash, lets escape() add the decoded
                // character, and starts a new run behind the escape.
                storage->append(text_.data() + run_start, pos_ - run_start);
                ++pos_;
                if (!escape(*storage)) return false;
                run_start = pos_;
                continue;
            }
            if (c < 0x20) {
                ++pos_;
                return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
            }
            if (c >= 0x80) {
                // A valid sequence stays part of the current run, so its bytes are copied only if
                // the string needs storage.
                if (!utf8_sequence()) return false;
                continue;
            }
            ++pos_;
        }
    }

    // Checks one UTF-8 sequence starting at pos_ and steps over it.
    bool utf8_sequence() {
        const unsigned char lead = peek();
        std::size_t length = 0;
        // Only the second byte has a narrower range, depending on the lead byte. This refuses
        // overlong forms (E0 80 80), surrogates (ED A0 80) and code points above 0x10FFFF (F4 90
        // 80 80). Leads C0, C1 and F5 upward match no branch.
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead == 0xE0) length = 3, low = 0xA0;
        else if (lead >= 0xE1 && lead <= 0xEC) length = 3;
        else if (lead == 0xED) length = 3, high = 0x9F;
        else if (lead >= 0xEE && lead <= 0xEF) length = 3;
        else if (lead == 0xF0) length = 4, low = 0x90;
        else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
        else if (lead == 0xF4) length = 4, high = 0x8F;
        else return fail_here("invalid unicode code point");
        for (std::size_t i = 1; i < length; ++i) {
            // Checked byte by byte, so a wrong byte before the end is reported as invalid and not
            // as a text that ended early.
            if (pos_ + i >= text_.size()) return fail_eof("EOF while parsing a string");
            const unsigned char c = static_cast<unsigned char>(text_[pos_ + i]);
            const unsigned char min = i == 1 ? low : 0x80;
            const unsigned char max = i == 1 ? high : 0xBF;
            if (c < min || c > max) return fail("invalid unicode code point", pos_ + i + 1);
        }
        pos_ += length;
        return true;
    }

    // Reads four hex digits after "\u".
    bool hex_escape(std::uint32_t& code) {
        // Checking for four bytes up front keeps each peek() below within the text.
        if (pos_ + 4 > text_.size()) return fail_eof("EOF while parsing a string");
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_digit(peek());
            ++pos_;
            if (digit < 0) return fail("invalid escape", pos_);
            code = code * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // Reads the escape after a backslash (pos_ is just behind the backslash).
    bool escape(std::string& out) {
        if (at_end()) return fail_eof("EOF while parsing a string");
        const unsigned char c = peek();
        ++pos_;
        switch (c) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': break;
        default: return fail("invalid escape", pos_);
        }
        std::uint32_t first = 0;
        if (!hex_escape(first)) return false;
        // A trailing surrogate cannot come first, because it has no character of its own.
        if (first >= 0xDC00 && first <= 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
        if (first < 0xD800 || first > 0xDBFF) {
            append_utf8(out, first);
            return true;
        }
        // A leading surrogate must be followed by "\u" and a trailing surrogate.
        if (at_end()) return fail_eof("EOF while parsing a string");
        // The comma operator moves pos_ first, so the reported offset includes the byte that was
        // not a backslash.
        if (peek() != '\\') return ++pos_, fail("unexpected end of hex escape", pos_);
        ++pos_;
        if (at_end()) return fail_eof("EOF while parsing a string");
        if (peek() != 'u') return ++pos_, fail("unexpected end of hex escape", pos_);
        ++pos_;
        std::uint32_t second = 0;
        if (!hex_escape(second)) return false;
        if (second < 0xDC00 || second > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
        append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
        return true;
    }

    // Completes a container once its children are pushed. The payload becomes the index just past
    // its last descendant: in [1,[2,3],4] the inner array is node 2 and gets payload 5, the node
    // of the 4. The count stops at max_count, so readers must walk to the payload and not rely on
    // the count.
    void close(std::size_t index, std::uint32_t count) {
        Node& done = node(index);
        done.payload = document_.node_count_;
        done.bits |= std::min(count, Node::max_count) << 4;
        finish(index);
    }

    // Limits nesting, and with it the recursion both here and later in build_value. A container at
    // exactly max_depth is still accepted.
    bool enter(int depth) {
        if (depth > max_depth) return fail_here("recursion limit exceeded");
        return true;
    }

    bool array(int depth) {
        if (!enter(depth)) return false;
        // Pushed before the elements, so the first child is always at index + 1.
        const std::size_t index = push(Kind::array);
        ++pos_;
        std::uint32_t count = 0;
        skip_blanks();
        if (at_end()) return fail_eof("EOF while parsing a list");
        if (peek() != ']') {
            while (true) {
                if (!value(depth)) return false;
                ++count;
                skip_blanks();
                if (at_end()) return fail_eof("EOF while parsing a list");
                if (peek() == ']') break;
                if (peek() != ',') return fail_here("expected `,` or `]`");
                ++pos_;
                skip_blanks();
                if (at_end()) return fail_eof("EOF while parsing a value");
                // Caught here because value() would report the bracket as "expected value"
                // instead.
                if (peek() == ']') return fail_here("trailing comma");
            }
        }
        // Steps over the bracket before close(), so the recorded end lies behind it.
        ++pos_;
        close(index, count);
        return true;
    }

    // Always returns false; it only picks the message. The caller has made sure that pos_ is not
    // at the end of the text.
    bool key_expected() {
        const unsigned char c = peek();
        // Something that reads as another kind of value is named as such.
        if (c == '-' || is_digit(c) || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n') {
            return fail_here("key must be a string");
        }
        return fail_here("expected `\"`");
    }

    bool object(int depth) {
        if (!enter(depth)) return false;
        const std::size_t index = push(Kind::object);
        ++pos_;
        std::uint32_t count = 0;
        skip_blanks();
        if (at_end()) return fail_eof("EOF while parsing an object");
        if (peek() != '}') {
            while (true) {
                if (peek() != '"') return key_expected();
                // A key takes exactly one node and its value follows directly, which lets
                // build_value find the value at key + 1. Duplicate keys are all kept at this
                // stage.
                const std::size_t key = push(Kind::string);
                if (!string(key)) return false;
                skip_blanks();
                if (at_end()) return fail_eof("EOF while parsing an object");
                if (peek() != ':') return fail_here("expected `:`");
                ++pos_;
                if (!value(depth)) return false;
                // Counts pairs, not nodes: an object with two members has a count of 2.
                ++count;
                skip_blanks();
                if (at_end()) return fail_eof("EOF while parsing an object");
                if (peek() == '}') break;
                if (peek() != ',') return fail_here("expected `,` or `}`");
                ++pos_;
                // The loop starts by looking at a key, so blanks and the end of the text must be
                // dealt with before going round again.
                skip_blanks();
                if (at_end()) return fail_eof("EOF while parsing a value");
                if (peek() == '}') return fail_here("trailing comma");
            }
        }
        ++pos_;
        close(index, count);
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    Document document_;
    SyntaxError error_;
};

std::size_t Document::push(Node fresh) {
    // A new block is needed when the count is a multiple of the block size: with 16 nodes per
    // block, node 16 opens the second one. Growing this way leaves existing nodes where they are.
    // The fresh memory is uninitialised, so the whole node is assigned below.
    if ((node_count_ & block_mask()) == 0) {
        blocks_.push_back(std::make_unique_for_overwrite<Node[]>(std::size_t{1} << block_shift_));
    }
    mutable_node(node_count_) = fresh;
    return node_count_++;
}

// Frees only blocks that lie wholly before `index`. With 16 nodes per block, index 40 frees blocks
// 0 and 1 and keeps block 2, which holds node 40. Freed nodes must not be read again;
// released_blocks_ saves going over the same blocks twice.
void Document::free_blocks_before(std::size_t index) const {
    const std::size_t whole_blocks = std::min(index >> block_shift_, blocks_.size());
    for (std::size_t block = released_blocks_; block < whole_blocks; ++block)
        blocks_[block].reset();
    released_blocks_ = std::max(released_blocks_, whole_blocks);
}

// A container jumps past its descendants by its payload, without visiting them; other kinds take a
// single node. Applied to a key, it gives the key's value.
std::size_t Document::next_sibling(std::size_t index) const {
    const Node& n = node(index);
    if (n.kind() == Kind::array || n.kind() == Kind::object) return static_cast<std::size_t>(n.payload);
    return index + 1;
}

// The result is a view, valid only while the input text and the document's storage last. The cast
// to 32 bits keeps the length and drops the start.
std::string_view Document::string(std::size_t index) const {
    const Node& n = node(index);
    const std::string_view source = n.in_storage() ? std::string_view(storage_) : text_;
    return source.substr(static_cast<std::size_t>(n.payload >> 32), static_cast<std::uint32_t>(n.payload));
}

std::expected<Document, SyntaxError> parse_value(std::string_view text) { return Parser(text).run(); }

std::expected<void, SyntaxError> check_trailing(std::string_view text, std::size_t value_end) {
    for (std::size_t i = value_end; i < text.size(); ++i) {
        if (!is_blank(static_cast<unsigned char>(text[i]))) {
            // The offset counts the offending byte too, like the errors from fail_here.
            return std::unexpected(SyntaxError{"trailing characters", i + 1});
        }
    }
    return {};
}

TextPosition position_at(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view taken = text.substr(0, offset);
    TextPosition position;
    position.line = 1 + static_cast<std::size_t>(std::count(taken.begin(), taken.end(), '\n'));
    const std::size_t last_newline = taken.rfind('\n');
    position.column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
    return position;
}

std::string with_position(std::string_view message, std::string_view text, std::size_t offset) {
    const TextPosition position = position_at(text, offset);
    std::string out(message);
    out += " at line ";
    out += std::to_string(position.line);
    out += " column ";
    out += std::to_string(position.column);
    return out;
}

namespace {

// The value of the node at `index`. The walk visits the nodes in document order, and tells
// `passing` each node it reaches, so that a reader which owns the document can free the nodes
// already turned into values.
template <typename Passing>
nlohmann::json build_value(const Document& document, std::size_t index, Passing& passing) {
    // Reported before the node is read: nodes before `index` may be freed now, but the block
    // holding this one stays.
    passing(index);
    const Node& n = document.node(index);
    switch (n.kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return n.boolean();
    case Kind::unsigned_integer: return static_cast<std::uint64_t>(n.payload);
    case Kind::negative_integer: return static_cast<std::int64_t>(n.payload);
    case Kind::floating: return std::bit_cast<double>(n.payload);
    case Kind::string: return std::string(document.string(index));
    case Kind::array: {
        // Copied out because `n` may dangle once the children are built, when this node's own
        // block can be freed.
        const auto end = static_cast<std::size_t>(n.payload);
        const std::size_t count = n.count();
        nlohmann::json array = nlohmann::json::array();
        auto& elements = array.get_ref<nlohmann::json::array_t&>();
        // Only saves reallocation; the loop runs to `end`, so a count capped at max_count loses no
        // elements.
        elements.reserve(count);
        // Where the next element starts is read before this one is built: building may free
        // this one's node.
        for (std::size_t child = index + 1; child < end;) {
            const std::size_t next = document.next_sibling(child);
            elements.push_back(build_value(document, child, passing));
            child = next;
        }
        return array;
    }
    case Kind::object: {
        const auto end = static_cast<std::size_t>(n.payload);
        nlohmann::json object = nlohmann::json::object();
        auto& members = object.get_ref<nlohmann::json::object_t&>();
        std::size_t child = index + 1;
        while (child < end) {
            const std::size_t value = child + 1;
            // A key given twice keeps its later value.
            std::string key(document.string(child));
            // Read before the value is built, for the same reason as in an array. The key has also
            // been copied by now, as its node may be freed while the value is built.
            const std::size_t next = document.next_sibling(value);
            members[std::move(key)] = build_value(document, value, passing);
            child = next;
        }
        return object;
    }
    }
    return nullptr;
}

} // namespace

// The lambda passes each index reached on to the document, so the document decides what to do with
// nodes already behind the walk.
nlohmann::json to_value(const Document& document, std::size_t index) {
    auto pass = [&document](std::size_t reached) { document.pass(reached); };
    return build_value(document, index, pass);
}

Result<nlohmann::json> read_text(std::string_view text) {
    auto document = parse_value(text);
    if (!document) return fail(with_position(document.error().text, text, document.error().offset));
    // Runs only after the value itself parsed, so an error inside the value is reported before one
    // about the text behind it.
    if (auto trailing = check_trailing(text, document->value_end()); !trailing) {
        return fail(with_position(trailing.error().text, text, trailing.error().offset));
    }
    // Must come before to_value, whose walk is the only reading of this document; nothing here
    // touches its nodes afterwards.
    document->mark_read_once();
    return to_value(*document, 0);
}

} // namespace qv::protocol::json
