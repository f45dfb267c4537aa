/*
 * Runs the GTK/WebKitGTK shell. Builder::build opens the display, requires at least one configured
 * window, names the program and registers the asset scheme before creating the App. App::run
 * schedules start for the loop's first idle turn, which creates the windows, sends the ready event
 * and runs the setup hook. exit stores the status and quits the loop; run then sends the exit
 * event, drops the tray and ends the process.
 */
#include "shell/application.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "shell/asset_scheme.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace ostrevo::shell {

std::expected<std::unique_ptr<App>, std::string> Builder::build(const AppConfig& config) && {
  // Moving the records into a local first means they are destroyed on either failure return below.
  ManagedState state = std::move(state_);
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display"));
  }
  if (config.windows.empty()) return std::unexpected(std::string("no window is configured"));
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  register_asset_scheme(webkit_web_context_get_default());
  return std::unique_ptr<App>(new App(config, std::move(state), std::move(plugins_),
                                      std::move(setup_), std::move(window_event_),
                                      std::move(command_)));
}

App::App(AppConfig config, ManagedState state, std::vector<std::unique_ptr<Plugin>> plugins,
         SetupHook setup, WindowEventHandler window_event, CommandHandler command)
    : config_(std::move(config)),
      state_(std::move(state)),
      plugins_(std::move(plugins)),
      setup_(std::move(setup)),
      window_event_(std::move(window_event)),
      command_(std::move(command)) {}

App::~App() {
  tray_.reset();
  windows_.clear();
}

void App::run(RunEventHandler handler) {
  run_event_ = std::move(handler);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) {
        static_cast<App*>(self)->start();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  if (run_event_) run_event_(*this, RunEvent::exit);
  tray_.reset();
  std::fflush(nullptr);
  std::exit(exit_status_);
}

void App::start() {
  for (const WindowConfig& window : config_.windows) {
    // Only the window whose label matches capability_window is created with the page bridge.
    const bool bridge = window.label == config_.capability_window;
    windows_.push_back(std::make_unique<Window>(*this, window, config_.default_icon, bridge));
  }
  if (run_event_) run_event_(*this, RunEvent::ready);
  if (setup_) {
    if (auto done = setup_(*this); !done) {
      std::fprintf(stderr, "error while running %s: setup failed: %s\n",
                   config_.product_name.c_str(), done.error().c_str());
      // A failed setup ends the process at once with status 1, without sending the exit events.
      std::exit(1);
    }
  }
}

Window* App::window(std::string_view label) {
  for (const auto& window : windows_) {
    if (window->label() == label) return window.get();
  }
  return nullptr;
}

void App::exit(int status) {
  exit_status_ = status;
  if (run_event_) run_event_(*this, RunEvent::exit_requested);
  gtk_main_quit();
}

void App::keep_tray(std::unique_ptr<Tray> tray) {
  tray_ = std::move(tray);
}

bool App::tray_shown() const {
  return tray_ != nullptr && tray_->shown();
}

void App::window_event(Window& window, WindowEvent& event) {
  if (window_event_) window_event_(window, event);
}

void App::dispatch(Window& window, std::string_view command, const boost::json::object& args,
                   Responder responder) {
  for (const auto& plugin : plugins_) {
    // A plug-in is consulted only for calls from the capability window whose command is in
    // permitted_commands; otherwise every plug-in is skipped. The first plug-in that claims the
    // command answers it.
    const auto& permitted = config_.permitted_commands;
    const bool allowed = window.label() == config_.capability_window &&
                         std::find(permitted.begin(), permitted.end(), command) != permitted.end();
    if (!allowed) continue;
    if (plugin->handle(*this, command, args, responder)) return;
  }
  if (command_ && command_(*this, command, args, responder)) return;
  // The call is rejected only when no plug-in and no command handler claims it, for example with
  // "command foo not found".
  responder.reject("command " + std::string(command) + " not found");
}

}  // namespace ostrevo::shell
