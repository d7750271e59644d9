/*
 * Turns the project-folder operations into rows of the command table. Each handler packs its
 * arguments into a job, the job runs on the pool, and its outcome comes back as the command's JSON
 * answer or as a bare error text. The editor's file look-up is installed separately and calls the
 * same search directly, without the pool.
 */
#include "desktop/folder_commands.hpp"

#include "core/tools/on_pool.hpp"
#include "core/tools/project_files.hpp"
#include "core/tools/worktree.hpp"
#include "desktop/command_table.hpp"
#include "desktop/outside_programs.hpp"

#include <utility>

namespace qv::desktop {

namespace {

using args::Flag;
using args::OptionalText;
using args::Text;

// Runs one operation on the pool and answers its value as JSON, or its message alone.
template <typename Job, typename ToJson>
boost::asio::awaitable<CommandResult> on_pool_as_json(Job job, ToJson to_json) {
    // The coroutine owns both the job and the converter because they are taken by value, so they
    // stay alive while it is suspended here. The conversion to JSON runs after the await, not
    // inside the job.
    auto outcome = co_await tools::on_pool(std::move(job));
    if (!outcome) co_return std::unexpected(outcome.error().message());
    co_return to_json(std::move(*outcome));
}

// Each entry becomes a pair of name and folder flag, so a folder "src" and a file "a.txt" give
// [["src",true],["a.txt",false]]. An empty folder gives an empty array, not null.
nlohmann::json listing_json(std::vector<tools::FolderEntry> entries) {
    nlohmann::json listing = nlohmann::json::array();
    for (auto& entry : entries) listing.push_back(nlohmann::json::array({std::move(entry.name), entry.is_dir}));
    return listing;
}

} // namespace

// The look-up runs on whatever thread calls it and blocks that thread for the length of the
// search. Its error is reduced to the message text, the form the installed signature asks for.
void install_folder_lookup() {
    set_folder_lookup([](std::string_view root, std::string_view rel)
                          -> std::expected<std::vector<std::string>, std::string> {
        auto found = tools::find_in_folder(root, rel);
        if (!found) return std::unexpected(found.error().message());
        return std::move(*found);
    });
}

std::vector<CommandRow> folder_command_rows() {
    std::vector<CommandRow> rows;
    rows.push_back(async_command("list_dir", std::tuple{Text{"root"}, Text{"rel"}},
                                 [](CommandContext, std::string root, std::string rel) {
                                     // The job copies the strings because the handler's own
                                     // parameters end when it returns the awaitable, while the job
                                     // may still have to run. Capturing them by reference would
                                     // leave it reading dead strings.
                                     auto job = [root, rel] { return tools::list_folder(root, rel); };
                                     return on_pool_as_json(std::move(job), listing_json);
                                 }));
    rows.push_back(async_command("read_text", std::tuple{Text{"root"}, Text{"rel"}},
                                 [](CommandContext, std::string root, std::string rel) {
                                     auto job = [root, rel] { return tools::read_folder_text(root, rel); };
                                     return on_pool_as_json(std::move(job), [](std::string text) {
                                         return nlohmann::json(std::move(text));
                                     });
                                 }));
    rows.push_back(async_command("find_file", std::tuple{Text{"root"}, Text{"rel"}},
                                 [](CommandContext, std::string root, std::string rel) {
                                     auto job = [root, rel] { return tools::find_in_folder(root, rel); };
                                     return on_pool_as_json(std::move(job), [](std::vector<std::string> hits) {
                                         return nlohmann::json(std::move(hits));
                                     });
                                 }));
    rows.push_back(async_command("new_worktree", std::tuple{Text{"root"}}, [](CommandContext, std::string root) {
        auto job = [root] { return tools::create_worktree(root); };
        return on_pool_as_json(std::move(job), [](std::string folder) { return nlohmann::json(std::move(folder)); });
    }));
    rows.push_back(async_command(
        "undo_change",
        std::tuple{Text{"root"}, Text{"rel"}, Text{"new"}, OptionalText{"old"}, Flag{"edit"}, Flag{"all"}},
        [](CommandContext, std::string root, std::string rel, std::string new_text,
           std::optional<std::string> old, bool edit, bool all) {
            // The old text goes before the new one in the call, the reverse of the argument order
            // of the command. An absent old text is passed on as an empty optional, which stays
            // distinct from an empty string.
            auto job = [root, rel, new_text, old, edit, all]() -> Result<bool> {
                auto undone = tools::undo_file_change(root, rel, old, new_text, edit, all);
                if (!undone) return fail(undone.error());
                return true;
            };
            // The true only marks success inside the job; the page gets null.
            return on_pool_as_json(std::move(job), [](bool) { return nlohmann::json(nullptr); });
        }));
    return rows;
}

} // namespace qv::desktop
