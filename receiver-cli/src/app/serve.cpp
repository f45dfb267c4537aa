#include "app/serve.hpp"

#include "api/routes.hpp"
#include "api/service_state.hpp"
#include "app/startup.hpp"
#include "app/text.hpp"
#include "app/tls_identity.hpp"
#include "ostrevo/core/receive_root_setting.hpp"
#include "transport/transport.hpp"

#include <boost/asio/this_coro.hpp>

#include <sys/resource.h>

namespace ostrevo::server {
namespace asio = boost::asio;

namespace {

// Every connection holds a descriptor, and the usual soft limit of 1,024 is soon reached by
// idle connections alone; the hard limit is what the system allows this process.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Refused, the service keeps the limit it has; the accept loop backs off when it is reached.
  [[maybe_unused]] const bool raised = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> serve(Runtime& runtime, core::ReceiverStore store,
                                                        std::string listen) {
  co_return co_await serve(runtime, std::move(store), std::move(listen), api::make_router);
}

asio::awaitable<std::expected<void, std::string>> serve(Runtime& runtime, core::ReceiverStore store,
                                                        std::string listen,
                                                        RouterFactory make_router) {
  raise_open_file_limit();
  const std::filesystem::path state_dir = store.database_path().parent_path();

  auto tls = tls_identity(state_dir);
  if (!tls) co_return std::unexpected(tls.error());

  auto receive_root = resolve_receive_root(state_dir, core::receive_root_from_environment());
  if (!receive_root) co_return std::unexpected(receive_root.error());

  if (auto bound = store.bind_legacy_roots(*receive_root); !bound)
    co_return std::unexpected(bound.error().text());

  const auto executor = co_await asio::this_coro::executor;
  const auto state = api::ServiceState::make(std::move(store), std::move(*receive_root), executor,
                                             runtime.blocking_executor(), runtime.store_lane());
  // Not fatal: the list is read again when a request needs it.
  [[maybe_unused]] const bool loaded = state.active_devices->load();
  state.certificate->drain_in_background(executor);
  RequestHandler handler = make_router(state);

  print_line("listening on https://" + listen);
  const auto endpoint = parse_listen(listen);
  if (!endpoint) co_return std::unexpected(std::string("invalid socket address syntax"));
  co_return co_await listen_and_serve(*endpoint,
                                      std::make_shared<asio::ssl::context>(std::move(*tls)),
                                      std::move(handler), runtime);
}

}  // namespace ostrevo::server
