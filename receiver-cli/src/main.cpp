/*
 * Command-line entry of the receiver: main takes the command from the first argument and falls
 * back to help. Each command that touches state opens the store in the state directory first. init
 * stores a default display name only when none is set, pair prints a new one-time invitation,
 * status prints the database path and name, and serve runs the receiver service on a runtime until
 * it ends. A failed step ends the process through stop with status 101; an unknown command returns
 * 2 and verify returns 1.
 */
#include "api/clock.hpp"
#include "app/serve.hpp"
#include "app/text.hpp"
#include "ostrevo/core/clock.hpp"
#include "ostrevo/core/store.hpp"
#include "ostrevo/core/utf8.hpp"
#include "runtime/runtime.hpp"
#include "transport/limits.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace {

using ostrevo::server::print_line;

// Shown only in the help text.
constexpr std::uint32_t kProtocolModelVersion = 1;
constexpr std::string_view kDefaultDisplayName = "Ostrevo Linux Receiver";
// Used when OSTREVO_LISTEN is unset or is not valid UTF-8.
constexpr std::string_view kDefaultListen = "127.0.0.1:43821";

void print_help() {
  print_line("Ostrevo Linux receiver");
  print_line("");
  print_line("Usage: ostrevo-receiver <command>");
  print_line("");
  print_line("Commands:");
  print_line("  init    prepare the Linux receiver state directory");
  print_line("  pair    create a local one-time pairing invitation (TLS/QR not yet available)");
  print_line("  serve   start the HTTPS receiver");
  print_line("  status  show persisted receiver status");
  print_line("  verify  verify received items (not implemented yet)");
  print_line("");
  print_line("Protocol model version: " + std::to_string(kProtocolModelVersion));
}

void print_error(std::string_view text) {
  std::string line(text);
  line += '\n';
  // The flush matters because run_serve follows its error line with std::_Exit, which does not
  // flush stdio buffers.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The program cannot go on: say why and end with status 101. Only main and the commands it
// runs end the process; every layer below hands its failure back.
[[noreturn]] void stop(std::string_view message) {
  print_error(message);
  std::exit(101);
}

// A fixed step failed: name it, give the error, and stop.
[[noreturn]] void stop(std::string_view step, std::string_view error) {
  stop(std::string(step) + ": " + std::string(error));
}

// With no state directory the process stops with a message of its own. A store that fails to open
// stops under the caller's step name, so init reports a different step from the other commands.
ostrevo::core::ReceiverStore open_store(std::string_view step) {
  auto state_dir = ostrevo::core::find_state_directory();
  if (!state_dir) stop("HOME is required");
  auto store = ostrevo::core::ReceiverStore::open(*state_dir);
  if (!store) stop(step, store.error().text());
  return std::move(*store);
}

// Store writes take this time; a failed reading stops the process with the API's clock message.
std::int64_t clock_or_stop() {
  const auto now = ostrevo::core::unix_time_now();
  if (!now) stop(ostrevo::api::kClockBeforeEpoch, ostrevo::api::kClockBeforeEpoch);
  return *now;
}

int run_init() {
  const auto store = open_store("initialize receiver state");
  const auto name = store.display_name();
  if (!name) stop("read receiver profile", name.error().text());
  // Only an unset name is filled in, so running init again keeps a name that is already stored.
  if (!name->has_value()) {
    const auto now = clock_or_stop();
    if (auto set = store.set_display_name(kDefaultDisplayName, now); !set)
      stop("create receiver profile", set.error().text());
  }
  print_line("initialized " + ostrevo::core::path_text(store.database_path()));
  return 0;
}

int run_pair() {
  const auto store = open_store("open receiver state");
  const auto now = clock_or_stop();
  const auto invitation = store.create_pairing(now);
  if (!invitation) {
    // The random source failing is not a step of its own: its message stands alone.
    if (invitation.error().kind == ostrevo::core::StoreError::Kind::random_source_failed) {
      stop(invitation.error().text());
    }
    stop("create pairing invitation", invitation.error().text());
  }
  // Each invitation field goes to standard output as its own key=value line.
  print_line("Local development invitation; no network endpoint or QR pairing yet.");
  print_line("Keep this one-time secret private; it expires in five minutes.");
  print_line("pairing_id=" + invitation->pairing_id);
  print_line("one_time_secret=" + invitation->one_time_secret);
  print_line("expires_at=" + std::to_string(invitation->expires_at));
  return 0;
}

int run_status() {
  const auto store = open_store("open receiver state");
  const auto name = store.display_name();
  if (!name) stop("read receiver profile", name.error().text());
  print_line("database=" + ostrevo::core::path_text(store.database_path()));
  // An unset name prints as "(not configured)" instead of failing.
  print_line("display_name=" + name->value_or("(not configured)"));
  return 0;
}

std::string listen_text() {
  const char* value = std::getenv("OSTREVO_LISTEN");
  if (value != nullptr && ostrevo::core::is_valid_utf8(value)) return value;
  return std::string(kDefaultListen);
}

int run_serve() {
  const std::string listen = listen_text();
  // The runtime is built before the store is opened, so a runtime that cannot start stops the
  // process before any state is touched.
  std::optional<ostrevo::server::Runtime> runtime;
  try {
    runtime.emplace(ostrevo::server::Runtime::available_processors(),
                    ostrevo::server::kBlockingThreads);
  } catch (const std::exception& e) {
    stop("create async runtime", e.what());
  }
  auto store = open_store("open receiver state");

  std::optional<std::expected<void, std::string>> outcome;
  boost::asio::co_spawn(runtime->main_loop(),
                        ostrevo::server::serve(*runtime, std::move(store), listen),
                        [&](std::exception_ptr failure, std::expected<void, std::string> result) {
                          // An exception from serve becomes its error text, so both kinds of
                          // failure reach the same report below. Stopping the runtime is what lets
                          // run return.
                          if (failure) {
                            try {
                              std::rethrow_exception(failure);
                            } catch (const std::exception& e) {
                              result = std::unexpected(std::string(e.what()));
                            }
                          }
                          outcome = std::move(result);
                          runtime->stop();
                        });
  runtime->run();

  // outcome stays empty if the runtime stops before serve completes, and that counts as success. A
  // failure exits with status 1 and runs no destructors.
  if (outcome && !*outcome) {
    print_error("receiver service failed: " + outcome->error());
    // No graceful shutdown: connections still open are cut, as when the process is killed.
    std::_Exit(1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With no arguments at all, program is empty and the command falls back to help. Both words must
  // be valid UTF-8, or the process stops with 101.
  const std::string_view program = argc > 0 ? argv[0] : "";
  if (!ostrevo::core::is_valid_utf8(program))
    stop("read command line", "program name is not valid UTF-8");
  std::string_view command = "help";
  if (argc > 1) {
    command = argv[1];
    if (!ostrevo::core::is_valid_utf8(command))
      stop("read command line", "command word is not valid UTF-8");
  }
  if (argc == 0) command = "help";

  if (command == "help" || command == "-h" || command == "--help") {
    print_help();
    return 0;
  }
  if (command == "init") return run_init();
  if (command == "pair") return run_pair();
  if (command == "serve") return run_serve();
  if (command == "status") return run_status();
  // Exit statuses are 0 on success, 1 for verify, 2 for an unknown command after printing help,
  // and 101 from stop.
  if (command == "verify") {
    print_error("verify is part of the Linux receiver skeleton and is not implemented yet.");
    return 1;
  }
  print_error("unknown command: " + std::string(command));
  print_help();
  return 2;
}
