// The application description the shell is built from; compiled into the program.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ostrevo::shell {

struct Icon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 values, row by row
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // a path within the embedded assets, such as "index.html"
  int width = 0;    // inner size in logical pixels
  int height = 0;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct PluginConfig {
  std::string name;
  std::string settings_json;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dist_dir;
  std::string dev_url;
  std::vector<WindowConfig> windows;
  std::vector<PluginConfig> plugins;
  // Plug-in commands the page of the window with this label may call; the application's own
  // commands are not subject to it.
  std::string capability_window;
  std::vector<std::string> permitted_commands;
  Icon default_icon;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bins;
  PackageInfo package;
};

}  // namespace ostrevo::shell
