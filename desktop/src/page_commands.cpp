#include "page_commands.hpp"

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "ostrevo/core/clock.hpp"
#include "ostrevo/core/errors.hpp"
#include "ostrevo/core/files.hpp"
#include "ostrevo/core/json.hpp"
#include "ostrevo/core/receive_root_setting.hpp"
#include "ostrevo/core/store.hpp"
#include "ostrevo/core/utf8.hpp"
#include "program_stop.hpp"

namespace ostrevo {

namespace {

std::string os_text(const std::error_code& error) {
  return core::os_error_text(error);
}

std::string type_name(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

std::expected<std::string_view, std::string> string_argument(std::string_view command,
                                                             const boost::json::object& args,
                                                             std::string_view key) {
  const std::string prefix =
      "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  const boost::json::value* value = args.if_contains(key);
  if (value == nullptr) {
    return std::unexpected(prefix + "command " + std::string(command) + " missing required key " +
                           std::string(key));
  }
  if (!value->is_string()) {
    return std::unexpected(prefix + "invalid type: " + type_name(*value) + ", expected a string");
  }
  return std::string_view(value->get_string());
}

}  // namespace

CommandResult get_receive_root(ReceiverConfig& config) {
  auto root = config.receive_root.lock();
  if (!root) return std::unexpected(std::string(kReceiveRootUnavailable));
  return core::to_json(core::path_text(**root));
}

CommandResult set_receive_root(ReceiverConfig& config, std::string_view path) {
  if (!path.starts_with('/')) {
    return std::unexpected(std::string("Receive directory must be absolute"));
  }
  // A NUL would silently cut the path short in every system call below.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  }
  const std::filesystem::path requested(path);
  if (auto made = core::make_directories(requested); !made) {
    return std::unexpected(os_text(made.error()));
  }
  char* resolved = ::realpath(requested.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(os_text(core::last_os_error()));
  const std::string canonical(resolved);
  std::free(resolved);

  const std::filesystem::path state_dir = state_directory_or_stop();
  auto json = core::format_receive_root_setting(canonical);
  if (!json) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  if (auto stored = core::store_receive_root_setting(state_dir, *json); !stored) {
    return std::unexpected(os_text(stored.error()));
  }

  auto root = config.receive_root.lock();
  if (!root) return std::unexpected(std::string(kReceiveRootUnavailable));
  **root = canonical;
  return *json;
}

CommandResult revoke_paired_device(std::string_view device_id) {
  auto store = core::ReceiverStore::open(state_directory_or_stop());
  if (!store) return std::unexpected(store.error().text());
  // A clock before 1970 records the revocation at time 0 rather than refusing it.
  const std::int64_t now = core::unix_time_now().value_or(0);
  if (auto revoked = store->revoke_device(device_id, now); !revoked) {
    return std::unexpected(revoked.error().text());
  }
  return std::string("null");
}

namespace {

struct PageCommand {
  std::string_view name;
  CommandResult (*run)(const boost::json::object& args, ReceiverConfig& config,
                       ReceiverProcess& process);
};

const PageCommand kPageCommands[] = {
    {"get_receive_root",
     [](const boost::json::object&, ReceiverConfig& config, ReceiverProcess&) -> CommandResult {
       return get_receive_root(config);
     }},
    {"set_receive_root",
     [](const boost::json::object& args, ReceiverConfig& config,
        ReceiverProcess&) -> CommandResult {
       auto path = string_argument("set_receive_root", args, "path");
       if (!path) return CommandResult(std::unexpect, path.error());
       return set_receive_root(config, *path);
     }},
    {"get_receiver_status",
     [](const boost::json::object&, ReceiverConfig&, ReceiverProcess& process) -> CommandResult {
       return get_receiver_status(process);
     }},
    {"revoke_paired_device",
     [](const boost::json::object& args, ReceiverConfig&, ReceiverProcess&) -> CommandResult {
       auto device_id = string_argument("revoke_paired_device", args, "deviceId");
       if (!device_id) return CommandResult(std::unexpect, device_id.error());
       return revoke_paired_device(*device_id);
     }},
    {"create_pairing_payload",
     [](const boost::json::object&, ReceiverConfig&, ReceiverProcess& process) -> CommandResult {
       return create_pairing_payload(process);
     }},
};

}  // namespace

std::optional<CommandResult> run_page_command(std::string_view name,
                                              const boost::json::object& args,
                                              ReceiverConfig& config, ReceiverProcess& process) {
  for (const PageCommand& command : kPageCommands) {
    if (command.name == name) return command.run(args, config, process);
  }
  return std::nullopt;
}

}  // namespace ostrevo
