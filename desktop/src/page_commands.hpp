// The five commands the page calls, as plain functions over the two managed records, and the
// table that dispatches them by name.
#pragma once

#include <boost/json/object.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "receiver_process.hpp"

namespace ostrevo {

// A command's answer: the result as JSON text, or the error text the page shows.
using CommandResult = std::expected<std::string, std::string>;

inline constexpr std::string_view kReceiveRootUnavailable = "接收目录状态不可用";

CommandResult get_receive_root(ReceiverConfig& config);
CommandResult set_receive_root(ReceiverConfig& config, std::string_view path);
CommandResult revoke_paired_device(std::string_view device_id);
CommandResult get_receiver_status(ReceiverProcess& process);
CommandResult create_pairing_payload(ReceiverProcess& process);

// Runs the command called `name` (exact, case-sensitive match) with the page's argument
// object; nullopt when no command has that name.
std::optional<CommandResult> run_page_command(std::string_view name,
                                              const boost::json::object& args,
                                              ReceiverConfig& config, ReceiverProcess& process);

}  // namespace ostrevo
