// Termination signals turned into the application's orderly exit.
#pragma once

#include <glib.h>

#include <initializer_list>
#include <vector>

namespace ostrevo::shell {

class App;

// While it lives, each of the given signals (those that GLib watches: SIGHUP, SIGINT, SIGTERM,
// ...) no longer ends the process at once but asks the attached application to exit with
// `status`, so that its exit event runs. Made before anything that the exit must stop, since a
// signal that arrives before the event loop runs waits for the loop rather than ending the
// process. GLib dispatches the signals only from a running loop, and the first to run is the
// application's, so an application is attached by then. A signal that GLib cannot watch is a
// slip of the caller's and throws std::invalid_argument.
class ExitSignals {
 public:
  explicit ExitSignals(std::initializer_list<int> signals);
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;
  ~ExitSignals();

  void attach(App& app, int status);

 private:
  void remove_sources();
  static gboolean on_signal(gpointer self);

  std::vector<guint> sources_;
  App* app_ = nullptr;
  int status_ = 0;
};

}  // namespace ostrevo::shell
