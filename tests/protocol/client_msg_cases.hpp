// Shared by the client message tests: read a front end's JSON text as the shell does (parse
// to a value, then client_msg_from_json) and give the normal form or the error text.
#pragma once

#include "protocol/client_msg.hpp"
#include "protocol/json_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <span>
#include <string>

namespace qv::protocol::testing {

inline std::string normal_form_or_error(std::string_view text) {
    auto value = json::read_text(text);
    if (!value) return "test input does not parse: " + value.error().text();
    auto message = client_msg_from_json(*value);
    if (!message) return "error: " + message.error().text();
    std::string out;
    client_msg_to_json(*message, out);
    return out;
}

struct ClientCase {
    std::string input;
    std::string result;  // the normal form, or "error: " and the reader's text
};

inline void expect_cases(std::span<const ClientCase> cases) {
    for (const ClientCase& c : cases) EXPECT_EQ(normal_form_or_error(c.input), c.result) << c.input;
}

} // namespace qv::protocol::testing
