// Codes the user brings along: a pairing code (everything needed to join a server in one
// pasteable line) and an installer code (an invitation carried in the installer's name).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::session {

// The content of a pairing code: "qavo1." followed by the unpadded base64url of a JSON
// object {"u": server address, "p": optional certificate pin, "c": invitation code}.
struct PairingCode {
    std::string u;                // the server address, not checked for its scheme
    std::optional<std::string> p; // the certificate pin, when given as a JSON string
    std::string c;                // the invitation code

    friend bool operator==(const PairingCode&, const PairingCode&) = default;
};

// Reads a pairing code; anything malformed gives nothing.
[[nodiscard]] std::optional<PairingCode> parse_pairing_code(std::string_view text);

// Finds the installer code in an installer's file name: the run of 8 ASCII letters and
// digits after the first "setup" (any case, then any " ", "-" or "_"), given upper case as
// two groups of four joined by "-" ("ABCD-1234"); nothing when there is no such run.
[[nodiscard]] std::optional<std::string> installer_code_from_name(std::string_view name);

} // namespace qv::session
