#include "app_config.hpp"

#include "icon.hpp"

namespace ostrevo {

const shell::AppConfig& app_config() {
  static const shell::AppConfig config = [] {
    shell::AppConfig c;
    c.product_name = "Ostrevo";
    c.version = "0.1.0";
    c.identifier = "app.ostrevo.desktop";
    c.dist_dir = "../dist";
    c.dev_url = "http://localhost:5173";
    c.windows = {
        {.label = "main", .title = "Ostrevo", .url = "index.html", .width = 980, .height = 720}};
    c.plugins = {{.name = "dialog", .settings_json = "null"}};
    c.capability_window = "main";
    // The dialog plug-in's default set: message box, file and folder picker, save dialog.
    c.permitted_commands = {"dialog_open", "dialog_message", "dialog_save"};
    c.default_icon = {.width = kIconSize, .height = kIconSize, .rgba = default_icon_rgba()};
    c.bundle_icons = {"icons/icon.png"};
    c.external_bins = {"binaries/ostrevo-receiver"};
    c.package = {.name = "Ostrevo",
                 .version = "0.1.0",
                 .authors = "Ostrevo",
                 .description = "Ostrevo cross-platform desktop receiver",
                 .package_name = "ostrevo-desktop"};
    return c;
  }();
  return config;
}

}  // namespace ostrevo
