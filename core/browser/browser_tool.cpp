#include "core/browser/browser_tool.hpp"

namespace qv::browser {

boost::asio::awaitable<Result<nlohmann::json>> browser_tool(std::string name,
                                                            nlohmann::json arguments) {
    (void)name;
    (void)arguments;
    // FIXME: this device cannot drive a browser yet; every call answers as a computer without
    // one does, until browser discovery and the page tools are in place.
    co_return fail("no Chrome or Edge was found on this computer; install Google Chrome or "
                   "Microsoft Edge to let Claude use a browser");
}

} // namespace qv::browser
