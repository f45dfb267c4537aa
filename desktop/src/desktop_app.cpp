#include "desktop_app.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app_config.hpp"
#include "ostrevo/core/store.hpp"
#include "page_commands.hpp"
#include "program_stop.hpp"
#include "receive_root.hpp"
#include "receiver_launch.hpp"
#include "shell/dialog_plugin.hpp"
#include "shell/exit_signals.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace ostrevo {

std::expected<void, std::string> setup_tray(shell::App& app) {
  const std::vector<shell::MenuItem> menu = {{"show", "Show / 显示", true},
                                             {"quit", "Quit / 退出", true}};
  auto tray = shell::Tray::build(app, app.config().default_icon, "Ostrevo", menu, on_tray_menu);
  if (!tray) return std::unexpected(tray.error());
  app.keep_tray(std::move(*tray));
  return {};
}

void on_tray_menu(shell::App& app, const std::string& id) {
  if (id == "show") {
    if (shell::Window* window = app.window("main")) {
      window->show();
      window->focus();
    }
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::close_requested) return;
  event.prevent_close();
  // Without a tray icon on show there would be no Show and no Quit to come back to, and the
  // receiver would keep the port: closing then quits, exactly as the tray's Quit does.
  if (!window.app().tray_shown()) {
    on_tray_menu(window.app(), "quit");
    return;
  }
  // With a tray, closing only hides the window: the receiver and the tray keep running.
  window.hide();
}

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event == shell::RunEvent::exit) stop_receiver(app.state<ReceiverProcess>());
}

void run() {
  // What a session or service manager sends, an interrupt and a terminal gone away end the
  // desktop as Quit does, so the receiver started below never outlives it.
  shell::ExitSignals exit_signals({SIGTERM, SIGINT, SIGHUP});
  const std::filesystem::path state_dir = state_directory_or_stop();
  const std::filesystem::path receive_root = resolve_receive_root(state_dir);

  shell::Builder builder;
  builder.manage(std::make_unique<ReceiverConfig>(receive_root));
  builder.manage(start_receiver(state_dir, receive_root));
  builder.plugin(std::make_unique<shell::DialogPlugin>())
      .setup(setup_tray)
      .on_window_event(on_window_event)
      .invoke_handler([](shell::App& app, std::string_view name, const boost::json::object& args,
                         shell::Responder& responder) {
        auto result =
            run_page_command(name, args, app.state<ReceiverConfig>(), app.state<ReceiverProcess>());
        if (!result) return false;
        if (*result) {
          responder.resolve(**result);
        } else {
          responder.reject(result->error());
        }
        return true;
      });

  auto app = std::move(builder).build(app_config());
  if (!app) {
    std::fprintf(stderr, "error while building Ostrevo: %s\n", app.error().c_str());
    std::exit(101);
  }
  exit_signals.attach(**app, 0);
  (*app)->run(on_run_event);
}

}  // namespace ostrevo
