// ClientMsg: one message from the device to the server on the control plane, a JSON object
// whose member "t" holds the variant's tag. Every client message leaves through
// client_msg_to_json; the desktop shell reads what the front end composes with
// client_msg_from_json, so the server always receives the normal form.
#pragma once

#include "base/error.hpp"
#include "protocol/client_account.hpp"
#include "protocol/client_chat.hpp"
#include "protocol/client_files.hpp"
#include "protocol/client_login.hpp"
#include "protocol/client_node.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <string>
#include <string_view>
#include <variant>

namespace qv::protocol {

// Every tag of ClientMsg in catalogue order; the unknown-variant text lists them in this order.
inline constexpr std::array<std::string_view, 65> client_msg_tags = {
    "hello", "proof", "echo", "chat_send", "chat_rewind", "chat_answer", "chat_stop", "chat_refine",
    "chat_list", "mobile_pair", "chat_archive", "chat_rename", "chat_delete", "transfer_start",
    "shop_get", "limit_resets", "limit_reset_use", "local_backup", "local_backup_done",
    "local_restore_chunk", "shop_order", "report", "chat_search", "chat_delete_all", "chat_history",
    "chat_export", "chat_transcript", "settings_get", "settings_set", "instructions_get",
    "instructions_set", "account_get", "account_login", "account_code", "account_logout",
    "account_token_login", "account_token", "cloud_get", "plugins_get", "plugin_install",
    "plugin_remove", "file_put", "file_cancel", "conv_move", "conv_get", "conv_stored", "conv_cancel",
    "conv_put", "file_list", "file_get", "file_remove", "cloud_undo", "sub_get", "sub_renew",
    "invoice_open", "ticket_list", "ticket_get", "ticket_new", "ticket_reply", "ticket_close",
    "shell_run", "account_ask", "node_hello", "node_response", "node_stats",
};

// Every variant, in catalogue order.
using ClientMsg = std::variant<
    client::Hello, client::Proof, client::Echo, client::ChatSend, client::ChatRewind,
    client::ChatAnswer, client::ChatStop, client::ChatRefine, client::ChatList,
    client::MobilePair, client::ChatArchive, client::ChatRename, client::ChatDelete,
    client::TransferStart, client::ShopGet, client::LimitResets, client::LimitResetUse,
    client::LocalBackup, client::LocalBackupDone, client::LocalRestoreChunk, client::ShopOrder,
    client::Report, client::ChatSearch, client::ChatDeleteAll, client::ChatHistory,
    client::ChatExport, client::ChatTranscript, client::SettingsGet, client::SettingsSet,
    client::InstructionsGet, client::InstructionsSet, client::AccountGet, client::AccountLogin,
    client::AccountCode, client::AccountLogout, client::AccountTokenLogin, client::AccountToken,
    client::CloudGet, client::PluginsGet, client::PluginInstall, client::PluginRemove,
    client::FilePut, client::FileCancel, client::ConvMove, client::ConvGet, client::ConvStored,
    client::ConvCancel, client::ConvPut, client::FileList, client::FileGet, client::FileRemove,
    client::CloudUndo, client::SubGet, client::SubRenew, client::InvoiceOpen,
    client::TicketList, client::TicketGet, client::TicketNew, client::TicketReply,
    client::TicketClose, client::ShellRun, client::AccountAsk, client::NodeHello,
    client::NodeResponse, client::NodeStats>;

// Appends the message's JSON text: "t" first, then the fields in declaration order that
// their write rules keep; compact. Cannot fail.
void client_msg_to_json(const ClientMsg& message, std::string& out);

// Reads a message from a JSON value (object or array form). The error text carries no
// position.
[[nodiscard]] Result<ClientMsg> client_msg_from_json(const nlohmann::json& value);

// The message's tag ("hello").
std::string_view client_msg_tag(const ClientMsg& message);

} // namespace qv::protocol
