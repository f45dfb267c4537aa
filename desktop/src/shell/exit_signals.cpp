/*
 * Installs GLib handlers for the given signals. Once attach has named an application, each
 * delivery becomes a call to that application's exit with the stored status.
 */
#include "shell/exit_signals.hpp"

#include <glib-unix.h>

#include <stdexcept>
#include <string>

#include "shell/application.hpp"

namespace ostrevo::shell {

ExitSignals::ExitSignals(std::initializer_list<int> signals) {
  for (const int signal : signals) {
    const guint source = g_unix_signal_add(signal, on_signal, this);
    // A constructor that throws runs no destructor, so the sources already added are removed here
    // before the throw.
    if (source == 0) {
      remove_sources();
      throw std::invalid_argument("GLib does not watch signal " + std::to_string(signal));
    }
    sources_.push_back(source);
  }
}

ExitSignals::~ExitSignals() {
  remove_sources();
}

void ExitSignals::attach(App& app, int status) {
  app_ = &app;
  status_ = status;
}

void ExitSignals::remove_sources() {
  // Each id was returned by g_unix_signal_add and is removed once, so it is always found.
  for (const guint source : sources_) (void)g_source_remove(source);
  sources_.clear();
}

gboolean ExitSignals::on_signal(gpointer self) {
  auto* signals = static_cast<ExitSignals*>(self);
  if (signals->app_ != nullptr) signals->app_->exit(signals->status_);
  // The source stays installed, so a later signal asks for exit again. Deliveries that arrive
  // before attach are ignored.
  return G_SOURCE_CONTINUE;
}

}  // namespace ostrevo::shell
