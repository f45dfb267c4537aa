// The desktop program: start-up, the receiver child, and the handlers it gives the shell.
#pragma once

#include <string>

#include "shell/application.hpp"

namespace ostrevo {

// Resolves the receive directory, starts the receiver, builds the application and runs its
// event loop; never returns.
[[noreturn]] void run();

// The handlers handed to the shell, exposed for tests.
std::expected<void, std::string> setup_tray(shell::App& app);
void on_tray_menu(shell::App& app, const std::string& id);
void on_window_event(shell::Window& window, shell::WindowEvent& event);
void on_run_event(shell::App& app, shell::RunEvent event);

}  // namespace ostrevo
