// The browser tools' one entry point for the device's tool executor: every call whose name
// begins with "browser_" comes here with its whole name and its arguments unchanged.
#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>

namespace qv::browser {

// The call's JSON result, or its error text. No work folder, access level or consent: the
// browser is the program's own, and the owner is never asked.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>> browser_tool(std::string name,
                                                                          nlohmann::json arguments);

} // namespace qv::browser
