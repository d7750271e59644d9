/*
 * Feeds fixed texts to the parsers of pairing codes and installer file names and compares whole
 * results. A pairing code is "qavo1." followed by URL-safe base64 of a JSON object, whose "u", "p"
 * and "c" become the address, the optional pin and the invitation. Both parsers give an empty
 * optional for input they refuse, so a table of refusals needs one comparison per row. The tests
 * share only constants and can run in any order.
 */
#include "core/session/pairing.hpp"

#include <gtest/gtest.h>

namespace qv::session {
namespace {

// Codes below were made independently with Python's base64.urlsafe_b64encode and json.
constexpr std::string_view full_code =
    "qavo1.eyJ1Ijoid3NzOi8vcmVsYXkuZXhhbXBsZTo4NDQzL2RldmljZSIsInAiOiJhYmFiYWJhYmFiYWJhYmFi"
    "YWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiIiwiYyI6IklOVi0yMDI2In0";

// The value full_code must decode to. The pin is "ab" 32 times, which makes 64 hex digits.
PairingCode full_pairing() {
    std::string pin;
    for (int i = 0; i < 32; ++i) {
        pin += "ab";
    }
    return PairingCode{"wss://relay.example:8443/device", pin, "INV-2026"};
}

TEST(PairingCode, reads_codes_with_padding_and_surrounding_space) {
    EXPECT_EQ(parse_pairing_code(full_code), full_pairing());
    // The JSON is 125 bytes, so the last base64 group has three characters and one "=" would fill
    // it. Two are accepted too.
    EXPECT_EQ(parse_pairing_code(std::string(full_code) + "=="), full_pairing());
    EXPECT_EQ(parse_pairing_code("  " + std::string(full_code) + "\r\n"), full_pairing());
    // The standard alphabet's "+" and "/" would stand where the URL-safe form has "-" and "_".
    EXPECT_EQ(parse_pairing_code("qavo1.eyJ1Ijoid3NzOi8vaC8_Pz8iLCJjIjoiw6k-MyJ9"),
              (PairingCode{"wss://h/???", std::nullopt, "\xc3\xa9>3"}));
}

// A pin of another type counts as absent and does not spoil the code; the unknown key "extra" is
// ignored as well.
TEST(PairingCode, takes_the_pin_only_when_it_is_a_string) {
    // {"u":"ws://127.0.0.1:9000","p":null,"c":"X"}
    EXPECT_EQ(parse_pairing_code("qavo1.eyJ1Ijoid3M6Ly8xMjcuMC4wLjE6OTAwMCIsInAiOm51bGwsImMiOiJYIn0"),
              (PairingCode{"ws://127.0.0.1:9000", std::nullopt, "X"}));
    // {"u":"ws://h","c":"c1","p":5,"extra":1}
    EXPECT_EQ(parse_pairing_code("qavo1.eyJ1Ijoid3M6Ly9oIiwiYyI6ImMxIiwicCI6NSwiZXh0cmEiOjF9"),
              (PairingCode{"ws://h", std::nullopt, "c1"}));
}

TEST(PairingCode, gives_nothing_for_malformed_codes) {
    const std::string_view cases[] = {
        "",
        "qavo1.",
        "QAVO1.eyJ1Ijoid3M6Ly9oIiwiYyI6ImMxIiwicCI6NSwiZXh0cmEiOjF9", // prefix case
        "qavo1.eyJ1Ijoid3NzOi8vaC8/Pz8iLCJjIjoiw6k+MyJ9",             // standard alphabet
        "qavo1.eyJ1Ijoid3M6Ly9oIiwiYyI6N30",             // {"u":"ws://h","c":7}
        "qavo1.WyJ3czovL2giLCJwIiwiYyJd",                 // a JSON array
        "qavo1.eyJ1Ijoid3M6Ly9oIiwiYyI6N31",             // trailing bits set
        "qavo1.eyJ1Ijoid3M6Ly9oIiwiYyI6IngifSB0cmFpbGluZw", // text after the object
        "qavo1.eyJ1Ijoid3M6Ly9oIiwiYyI6Iv8ifQ",             // a string that is not UTF-8
        "qavo1.eyJ1Ijoid3M6Ly9oIiwiYyI6N=30",             // "=" inside
        "qavo1.e",                                        // a length no encoder writes
        "qavo2.eyJ1Ijoid3M6Ly9oIiwiYyI6ImMxIiwicCI6NSwiZXh0cmEiOjF9",
    };
    // In the row ending N31, "1" stands for 53, whose low bits are not zero, while the "0" of N30
    // stands for 52 and leaves nothing over.
    for (const auto text : cases) {
        EXPECT_EQ(parse_pairing_code(text), std::nullopt) << text;
    }
}

TEST(InstallerCode, finds_the_eight_characters_after_the_first_setup) {
    struct Case {
        std::string_view name;
        std::optional<std::string> code;
    };
    // Only the first "setup" counts, in any letter case, so "setup-x setup-abcd1234" gives
    // nothing. Nine or seven characters are refused as well.
    const Case cases[] = {
        {"Installer-Setup-k7qm3xpa.exe", "K7QM-3XPA"},
        {"app_setup_ abcd1234.AppImage", "ABCD-1234"},
        {"SETUPabcd1234", "ABCD-1234"},
        {"qv-rozaz-SeTuP-__ -zz99yy88", "ZZ99-YY88"},
        {"setup.exe", std::nullopt},
        {"setup-abcd12345", std::nullopt},
        {"setup-abcd123", std::nullopt},
        {"setup-x setup-abcd1234", std::nullopt},
        {"installer-abcd1234.exe", std::nullopt},
        {"", std::nullopt},
        {"setup-abcd\xc3\xa9" "1234", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(installer_code_from_name(c.name), c.code) << c.name;
    }
}

} // namespace
} // namespace qv::session
