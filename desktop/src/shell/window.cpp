/*
 * Builds one application window: a GTK toplevel holding a WebKit view that loads a page from the
 * program's own origin. With bridge set, the page gets an "ostrevo" message handler whose replies
 * an injected script parses back into values. Each message is parsed into a command call and
 * handed to App::dispatch together with a Responder that settles the page's promise. Navigation is
 * limited to the app origin and new windows are refused. Close requests and focus changes are
 * reported to the App as WindowEvents.
 */
#include "shell/window.hpp"

#include "shell/application.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/command_call.hpp"
#include "shell/gobject_ptr.hpp"

namespace ostrevo::shell {

namespace {

constexpr const char* kMessageHandler = "ostrevo";

// Makes the handler's promise resolve with the parsed result rather than its JSON text. The
// method is replaced on the prototype: the handler's wrapper object may be collected and made
// anew, which would drop a property set on the instance.
constexpr const char* kParseReplies = R"js((() => {
  const handler = window.webkit?.messageHandlers?.ostrevo;
  if (!handler) return;
  const prototype = Object.getPrototypeOf(handler);
  const post = prototype.postMessage;
  Object.defineProperty(prototype, "postMessage", {
    value: function (message) {
      return post.call(this, message).then((text) => JSON.parse(text));
    },
  });
})();)js";

// The page's promise settles with the JSON result or rejects with the error text.
Responder reply_to(WebKitScriptMessageReply* reply, JSCContext* context) {
  // Both objects are referenced here and released only when the last copy of the sink's shared
  // Held goes away. An answer given after this handler has returned therefore still has a live
  // reply and context.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  struct Held {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    ~Held() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  };
  auto held = std::make_shared<Held>(reply, context);
  return Responder([held](bool ok, const std::string& text) {
    if (!ok) {
      webkit_script_message_reply_return_error_message(held->reply, text.c_str());
      return;
    }
    // The result travels as its JSON text, parsed again in the page (kParseReplies): WebKit
    // carries an object reply as a dictionary and loses its key order, which the pairing QR
    // code's content depends on.
    GObjectPtr<JSCValue> value(jsc_value_new_string(held->context, text.c_str()));
    webkit_script_message_reply_return_value(held->reply, value.get());
  });
}

}  // namespace

Window::Window(App& app, const WindowConfig& config, const Icon& icon, bool bridge)
    : app_(app), label_(config.label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (bridge) {
    // The detail after "::" limits the signal to the handler named "ostrevo", which must match the
    // name registered just below.
    g_signal_connect(content, "script-message-with-reply-received::ostrevo", G_CALLBACK(on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                           nullptr);
    // The script is injected into the top frame at document start, so the replacement postMessage
    // is in place before any page script runs.
    WebKitUserScript* script =
        webkit_user_script_new(kParseReplies, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);  // the view holds its own reference
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  // gdk_pixbuf_new_from_data does not copy the pixels and is given no destroy function, so
  // icon.rgba must outlive icon_.
  if (!icon.rgba.empty()) {
    icon_.reset(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                         icon.height, icon.width * 4, nullptr, nullptr));
    gtk_window_set_icon(window_, icon_.get());
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);

  const std::string url = std::string(kAppOrigin) + config.url;
  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

Window::~Window() {
  // Handlers are disconnected first, so no signal emitted while the widgets are torn down reaches
  // this Window as it is being destroyed.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  gtk_widget_destroy(GTK_WIDGET(window_));
}

void Window::show() {
  gtk_widget_show(GTK_WIDGET(window_));
}

void Window::focus() {
  gtk_window_present(window_);
}

void Window::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
}

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<Window*>(self);
  WindowEvent event{WindowEvent::Kind::close_requested};
  window->app_.window_event(*window, event);
  // Returning TRUE stops GTK's default handling, which would destroy the window; this happens when
  // close_prevented was set during window_event.
  return event.close_prevented ? TRUE : FALSE;
}

gboolean Window::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<Window*>(self);
  WindowEvent event{WindowEvent::Kind::focused};
  window->app_.window_event(*window, event);
  return FALSE;
}

gboolean Window::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<Window*>(self);
  WindowEvent event{WindowEvent::Kind::unfocused};
  window->app_.window_event(*window, event);
  return FALSE;
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  // Response decisions go to WebKit's default; only new-window and navigation decisions are
  // filtered.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // A request to open a new window is refused whatever its target.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // A navigation with no URI, or one outside the app origin, is dropped. Returning FALSE otherwise
  // leaves WebKit's default decision in place.
  if (uri == nullptr || !is_app_uri(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean Window::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<Window*>(self);
  // The responder is made before any check, so every early return still answers the page; dropping
  // it unanswered would also reject.
  Responder responder = reply_to(reply, jsc_value_get_context(message));
  // Calls are honoured only from the program's own page, never from a page navigated to.
  const char* page = webkit_web_view_get_uri(window->view_);
  if (page == nullptr || !is_app_uri(page)) {
    responder.reject("commands are not allowed from this page");
    return TRUE;
  }
  GCharPtr json(jsc_value_to_json(message, 0));
  // If the message cannot be turned into JSON, the result is null and empty text is parsed
  // instead. That fails and is rejected with the usual "command" message.
  auto call = parse_command_call(json ? std::string_view(json.get()) : std::string_view());
  if (!call) {
    responder.reject(call.error());
    return TRUE;
  }
  // The responder moves to the App, which may answer now or later. Returning TRUE marks the
  // message as handled.
  window->app_.dispatch(*window, call->command, call->args, std::move(responder));
  return TRUE;
}

}  // namespace ostrevo::shell
