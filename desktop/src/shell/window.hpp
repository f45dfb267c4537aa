// One top-level window holding a web view of the embedded page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/config.hpp"
#include "shell/gobject_ptr.hpp"

namespace ostrevo::shell {

class App;

class Window {
 public:
  // The page of this window may call commands only when `bridge` is set.
  Window(App& app, const WindowConfig& config, const Icon& icon, bool bridge);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  App& app() const { return app_; }
  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return window_; }
  void show();
  void focus();
  void hide();

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);

  App& app_;
  std::string label_;
  // GTK owns top-level windows until they are destroyed (here); the window owns the view.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObjectPtr<GdkPixbuf> icon_;
};

}  // namespace ostrevo::shell
