#include "shell/tray.hpp"

#include <dlfcn.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>

#include "shell/application.hpp"
#include "shell/gobject_ptr.hpp"

namespace ostrevo::shell {

namespace {

// The few entry points of the indicator library that the tray uses.
struct IndicatorApi {
  using New = GObject* (*)(const gchar* id, const gchar* icon, int category);
  using SetStatus = void (*)(GObject*, int status);
  using SetMenu = void (*)(GObject*, GtkMenu*);
  using SetTitle = void (*)(GObject*, const gchar*);
  New create = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetTitle set_title = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

const IndicatorApi* indicator_api() {
  static const IndicatorApi* api = []() -> const IndicatorApi* {
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      // Kept open for the life of the process: the indicator's code runs until exit.
      void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) continue;
      static IndicatorApi loaded;
      loaded.create = reinterpret_cast<IndicatorApi::New>(dlsym(library, "app_indicator_new"));
      loaded.set_status =
          reinterpret_cast<IndicatorApi::SetStatus>(dlsym(library, "app_indicator_set_status"));
      loaded.set_menu =
          reinterpret_cast<IndicatorApi::SetMenu>(dlsym(library, "app_indicator_set_menu"));
      loaded.set_title =
          reinterpret_cast<IndicatorApi::SetTitle>(dlsym(library, "app_indicator_set_title"));
      if (loaded.create && loaded.set_status && loaded.set_menu) return &loaded;
    }
    std::fprintf(stderr,
                 "tray unavailable: neither libayatana-appindicator3 nor libappindicator3 could "
                 "be loaded\n");
    return nullptr;
  }();
  return api;
}

// The folder for the indicator's icon file. A program ended by a signal leaves it behind, so it
// goes under the user's runtime directory, which is emptied at logout, rather than piling up in
// the shared temporary directory; that one serves only when the runtime directory cannot.
std::expected<std::string, std::string> make_icon_dir() {
  std::vector<std::string> parents;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && g_path_is_absolute(runtime)) parents.emplace_back(runtime);
  parents.emplace_back(g_get_tmp_dir());
  std::string failure;
  for (const std::string& parent : parents) {
    GCharPtr path(g_build_filename(parent.c_str(), "ostrevo-tray-XXXXXX", nullptr));
    if (g_mkdtemp_full(path.get(), 0700) != nullptr) return std::string(path.get());
    const int error = errno;
    failure = std::string("tray icon: ") + path.get() + ": " + g_strerror(error);
  }
  return std::unexpected(failure);
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::build(App& app, const Icon& icon,
                                                              const std::string& tooltip,
                                                              const std::vector<MenuItem>& menu,
                                                              MenuHandler handler) {
  std::unique_ptr<Tray> tray(new Tray(app, std::move(handler)));
  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  for (const MenuItem& entry : menu) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    g_object_set_data_full(G_OBJECT(item), "ostrevo-menu-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), item);
  }
  gtk_widget_show_all(tray->menu_);

  const IndicatorApi* api = indicator_api();
  if (api == nullptr) return tray;

  // The indicator takes its picture from a file, so the compiled-in icon is written out.
  auto dir = make_icon_dir();
  if (!dir) return std::unexpected(dir.error());
  tray->icon_dir_ = std::move(*dir);
  const std::string icon_path = tray->icon_dir_ + "/ostrevo.png";
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE,
                                                        8, icon.width, icon.height, icon.width * 4,
                                                        nullptr, nullptr));
  GError* raw_error = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), icon_path.c_str(), "png", &raw_error, nullptr)) {
    GErrorPtr error(raw_error);
    return std::unexpected(std::string("tray icon: ") + error->message);
  }

  // The indicator's identifier is the shell's choice, derived from the application's.
  const std::string id = app.config().identifier + "-tray";
  tray->indicator_ = api->create(id.c_str(), icon_path.c_str(), kCategoryApplicationStatus);
  if (tray->indicator_ == nullptr) return std::unexpected(std::string("tray icon not created"));
  if (api->set_title) api->set_title(tray->indicator_, tooltip.c_str());
  api->set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  api->set_status(tray->indicator_, kStatusActive);
  return tray;
}

bool Tray::shown() const {
  if (indicator_ == nullptr) return false;
  // The indicator reports "connected" while a watcher owns its name on the session bus; without
  // a bus, without a watcher, or with a library that lacks the property, no tray shows the icon.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(indicator_), "connected") == nullptr) {
    return false;
  }
  gboolean connected = FALSE;
  g_object_get(indicator_, "connected", &connected, nullptr);
  return connected == TRUE;
}

Tray::~Tray() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (!icon_dir_.empty()) {
    g_remove((icon_dir_ + "/ostrevo.png").c_str());
    g_rmdir(icon_dir_.c_str());
  }
}

void Tray::on_activate(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ostrevo-menu-id"));
  if (id != nullptr && tray->handler_) tray->handler_(tray->app_, id);
}

}  // namespace ostrevo::shell
