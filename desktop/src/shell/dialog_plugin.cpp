/*
 * Serves the two dialog commands. handle picks the command, and open_dialog or message_dialog
 * checks its arguments, shows a modal GTK dialog and returns at once. The call's Responder moves
 * into a heap-allocated PendingDialog, which is bound to the dialog's "response" signal; that
 * handler takes it back, answers the page and destroys the dialog. Argument errors are rejected
 * before any dialog exists. For the picker, open_dialog_answer turns the chosen paths into JSON.
 */
#include "shell/dialog_plugin.hpp"

#include <gtk/gtk.h>

#include <boost/json.hpp>
#include <optional>

#include "ostrevo/core/utf8.hpp"
#include "shell/window.hpp"

namespace ostrevo::shell {

namespace {

// For example, invalid("dialog_open", "multiple", "expected a boolean") gives "invalid args
// `multiple` for command `dialog_open`: expected a boolean".
std::string invalid(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::expected<bool, std::string> optional_bool(std::string_view command,
                                               const boost::json::object& args,
                                               std::string_view key, bool fallback) {
  const boost::json::value* value = args.if_contains(key);
  // A missing key and an explicit null both give the fallback; any other value that is not a
  // boolean is an error.
  if (value == nullptr || value->is_null()) return fallback;
  if (!value->is_bool()) return std::unexpected(invalid(command, key, "expected a boolean"));
  return value->get_bool();
}

std::expected<std::optional<std::string>, std::string> optional_string(
    std::string_view command, const boost::json::object& args, std::string_view key) {
  const boost::json::value* value = args.if_contains(key);
  // A missing or null key gives an empty optional, so callers can tell "not given" apart from a
  // value of the wrong type.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return std::unexpected(invalid(command, key, "expected a string"));
  return std::string(value->get_string());
}

GtkWindow* parent_window(App& app) {
  // Dialogs are parented to the window whose label is capability_window. When no such window
  // exists, they open without a parent.
  Window* main = app.window(app.config().capability_window);
  return main != nullptr ? main->gtk_window() : nullptr;
}

// Keeps the call's responder until the dialog answers.
struct PendingDialog {
  Responder responder;
  bool multiple = false;
};

void on_open_response(GtkDialog* dialog, gint response, gpointer data) {
  // Takes back ownership of the PendingDialog that was allocated when the dialog was shown, so it
  // is freed when this handler returns.
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  // Any response other than Open, such as Cancel or closing the dialog, resolves the page's
  // promise with null.
  std::expected<std::string, std::string> answer("null");
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    std::vector<std::string> chosen;
    for (GSList* node = files; node != nullptr; node = node->next) {
      chosen.emplace_back(static_cast<const char*>(node->data));
    }
    g_slist_free_full(files, g_free);
    answer = open_dialog_answer(chosen, pending->multiple);
  }
  if (answer) {
    pending->responder.resolve(*answer);
  } else {
    pending->responder.reject(answer.error());
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  // Only the OK button gives true; Cancel or closing the box gives false.
  pending->responder.resolve(response == GTK_RESPONSE_OK ? "true" : "false");
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

std::expected<void, std::string> open_dialog(App& app, const boost::json::object& args,
                                             Responder& responder) {
  constexpr std::string_view kCommand = "dialog_open";
  // Every argument is checked before anything is shown, so a bad value fails the call without a
  // dialog ever appearing.
  auto directory = optional_bool(kCommand, args, "directory", false);
  if (!directory) return std::unexpected(directory.error());
  auto multiple = optional_bool(kCommand, args, "multiple", false);
  if (!multiple) return std::unexpected(multiple.error());
  auto title = optional_string(kCommand, args, "title");
  if (!title) return std::unexpected(title.error());

  const GtkFileChooserAction action =
      *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title->value_or("").c_str(), parent_window(app),
                                                  action, "_Cancel", GTK_RESPONSE_CANCEL, "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), *multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  // Without a folder GTK opens the "Recent" list, where no folder can be chosen.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Every error return above comes before this move. So when open_dialog fails, the caller's
  // responder still holds its sink and can be rejected by handle.
  auto* pending = new PendingDialog{std::move(responder), *multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_open_response), pending);
  gtk_widget_show(dialog);
  return {};
}

std::expected<void, std::string> message_dialog(App& app, const boost::json::object& args,
                                                Responder& responder) {
  constexpr std::string_view kCommand = "dialog_message";
  auto message = optional_string(kCommand, args, "message");
  if (!message) return std::unexpected(message.error());
  // message is the only required key: it is rejected here when it is absent or null.
  if (!*message) return std::unexpected(invalid(kCommand, "message", "missing required key"));
  auto title = optional_string(kCommand, args, "title");
  if (!title) return std::unexpected(title.error());
  auto kind = optional_string(kCommand, args, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto buttons = optional_string(kCommand, args, "buttons");
  if (!buttons) return std::unexpected(buttons.error());

  // kind defaults to info and buttons defaults to ok. Any other name is rejected rather than
  // mapped to a default.
  GtkMessageType type = GTK_MESSAGE_INFO;
  const std::string kind_name = kind->value_or("info");
  if (kind_name == "warning") {
    type = GTK_MESSAGE_WARNING;
  } else if (kind_name == "error") {
    type = GTK_MESSAGE_ERROR;
  } else if (kind_name != "info") {
    return std::unexpected(invalid(kCommand, "kind", "expected info, warning or error"));
  }
  GtkButtonsType button_set = GTK_BUTTONS_OK;
  const std::string buttons_name = buttons->value_or("ok");
  if (buttons_name == "ok_cancel") {
    button_set = GTK_BUTTONS_OK_CANCEL;
  } else if (buttons_name != "ok") {
    return std::unexpected(invalid(kCommand, "buttons", "expected ok or ok_cancel"));
  }

  // The message is passed through "%s", so a % in the page's text is not read as a format
  // directive.
  GtkWidget* dialog = gtk_message_dialog_new(parent_window(app), GTK_DIALOG_MODAL, type, button_set,
                                             "%s", (*message)->c_str());
  if (*title) gtk_window_set_title(GTK_WINDOW(dialog), (*title)->c_str());
  auto* pending = new PendingDialog{std::move(responder), false};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
  gtk_widget_show(dialog);
  return {};
}

}  // namespace

std::expected<std::string, std::string> open_dialog_answer(const std::vector<std::string>& chosen,
                                                           bool multiple) {
  boost::json::array paths;
  for (const std::string& path : chosen) {
    // File names are raw bytes; the page can only be handed text, and a mangled name would
    // point at another directory than the one the user picked.
    if (!core::is_valid_utf8(path)) {
      return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    }
    paths.emplace_back(path);
  }
  // With chosen {"/home/u/a.txt"}, multiple gives ["/home/u/a.txt"] and otherwise the single JSON
  // string "/home/u/a.txt". An empty list gives [] or null.
  if (multiple) return boost::json::serialize(paths);
  if (paths.empty()) return std::string("null");
  return boost::json::serialize(paths.front());
}

bool DialogPlugin::handle(App& app, std::string_view command, const boost::json::object& args,
                          Responder& responder) {
  std::expected<void, std::string> started;
  if (command == "dialog_open") {
    started = open_dialog(app, args, responder);
  } else if (command == "dialog_message") {
    started = message_dialog(app, args, responder);
  } else {
    // Returning false leaves a command that is not this plug-in's to the caller. Returning true
    // means the call was taken, even when it is rejected below.
    return false;
  }
  // A start that failed has not yet moved the responder, so this rejection still reaches the page.
  if (!started) responder.reject(started.error());
  return true;
}

}  // namespace ostrevo::shell
