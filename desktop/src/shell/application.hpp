// A small webview application shell over GTK 3 and WebKitGTK: managed records shared by the
// handlers, plug-ins, a setup hook, window/run event handlers and a command handler.
#pragma once

#include <boost/json/object.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "shell/config.hpp"
#include "shell/responder.hpp"

namespace ostrevo::shell {

class App;
class Window;
class Tray;

struct WindowEvent {
  enum class Kind { close_requested, focused, unfocused };
  Kind kind;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

enum class RunEvent { ready, exit_requested, exit };

// Holds at most one record per type; records are destroyed in reverse order of registration.
class ManagedState {
 public:
  ManagedState() = default;
  ManagedState(ManagedState&&) = default;
  ManagedState& operator=(ManagedState&&) = default;
  ~ManagedState() {
    while (!records_.empty()) records_.pop_back();
  }

  // Returns false (and drops the record) when one of that type is already registered.
  template <class T>
  bool manage(std::unique_ptr<T> record) {
    for (const auto& entry : records_) {
      if (entry.first == std::type_index(typeid(T))) return false;
    }
    records_.emplace_back(std::type_index(typeid(T)),
                          Record(record.release(), [](void* p) { delete static_cast<T*>(p); }));
    return true;
  }

  template <class T>
  T* find() const {
    for (const auto& entry : records_) {
      if (entry.first == std::type_index(typeid(T))) return static_cast<T*>(entry.second.get());
    }
    return nullptr;
  }

 private:
  using Record = std::unique_ptr<void, void (*)(void*)>;
  std::vector<std::pair<std::type_index, Record>> records_;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Whether `command` belongs to this plug-in; if so it answers through `responder`.
  virtual bool handle(App& app, std::string_view command, const boost::json::object& args,
                      Responder& responder) = 0;
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
// Returns false when it has no command of that name.
using CommandHandler =
    std::function<bool(App&, std::string_view, const boost::json::object&, Responder&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

class Builder {
 public:
  template <class T>
  Builder& manage(std::unique_ptr<T> record) {
    state_.manage(std::move(record));
    return *this;
  }
  Builder& plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  Builder& on_window_event(WindowEventHandler handler) {
    window_event_ = std::move(handler);
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler) {
    command_ = std::move(handler);
    return *this;
  }

  // Opens the display and prepares the web view; the managed records are released before a
  // failure is returned.
  std::expected<std::unique_ptr<App>, std::string> build(const AppConfig& config) &&;

 private:
  ManagedState state_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  CommandHandler command_;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop; when it is ready the configured windows are created and the setup
  // hook runs. Ends the process with the status given to exit().
  [[noreturn]] void run(RunEventHandler handler);

  const AppConfig& config() const { return config_; }
  Window* window(std::string_view label);
  void exit(int status);
  void keep_tray(std::unique_ptr<Tray> tray);
  // Whether a tray host shows the kept tray's icon right now; false without a tray.
  bool tray_shown() const;

  template <class T>
  T& state() {
    T* record = state_.find<T>();
    if (record == nullptr) throw std::logic_error("no managed record of the requested type");
    return *record;
  }

  // Routes one call from the page of `window` to a plug-in or the command handler.
  void dispatch(Window& window, std::string_view command, const boost::json::object& args,
                Responder responder);
  void window_event(Window& window, WindowEvent& event);

 private:
  friend class Builder;
  App(AppConfig config, ManagedState state, std::vector<std::unique_ptr<Plugin>> plugins,
      SetupHook setup, WindowEventHandler window_event, CommandHandler command);
  void start();

  AppConfig config_;
  ManagedState state_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  CommandHandler command_;
  RunEventHandler run_event_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::unique_ptr<Tray> tray_;
  int exit_status_ = 0;
};

}  // namespace ostrevo::shell
