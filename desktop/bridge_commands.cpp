// The command through which the page answers a bridge client's request: the page runs the
// request as it would run its own call, then hands the outcome back here.
#include "desktop/bridge.hpp"
#include "desktop/command_table.hpp"

namespace qv::desktop {

std::vector<CommandRow> bridge_command_rows() {
    std::vector<CommandRow> rows;
    // An unknown or departed client is no failure of the page's call: the answer is nothing
    // either way, as the page has no one to tell.
    rows.push_back(sync_command(
        "bridge_reply",
        std::tuple{args::Count{"client"}, args::Count{"id"}, args::Flag{"ok"}, args::Value{"value"}},
        [](const CommandContext&, std::uint64_t client, std::uint64_t id, bool ok,
           nlohmann::json value) -> CommandResult {
            bridge_send_reply(client, id, ok, value);
            return nullptr;
        }));
    return rows;
}

} // namespace qv::desktop
