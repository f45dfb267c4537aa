// The tray icon, through libayatana-appindicator3 (or libappindicator3) opened at run time;
// without either library the program runs without a tray.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/config.hpp"

namespace ostrevo::shell {

class App;

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

class Tray {
 public:
  using MenuHandler = std::function<void(App&, const std::string& id)>;

  // Fails only when the menu or the indicator cannot be made; a missing indicator library is
  // reported once on standard error and gives a tray that shows nothing.
  static std::expected<std::unique_ptr<Tray>, std::string> build(App& app, const Icon& icon,
                                                                 const std::string& tooltip,
                                                                 const std::vector<MenuItem>& menu,
                                                                 MenuHandler handler);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Whether a tray host shows the icon at this moment: the indicator library is loaded and the
  // indicator has found a StatusNotifier watcher on the session bus. A host may turn up after
  // start-up or go away later, so this is asked afresh each time.
  bool shown() const;

 private:
  Tray(App& app, MenuHandler handler) : app_(app), handler_(std::move(handler)) {}
  static void on_activate(GtkMenuItem* item, gpointer self);

  App& app_;
  MenuHandler handler_;
  GtkWidget* menu_ = nullptr;  // a floating reference sunk into this object
  GObject* indicator_ = nullptr;
  std::string icon_dir_;  // where the icon file for the indicator lives, removed with the tray
};

}  // namespace ostrevo::shell
