/*
 * Serves the application's bundled files to WebKit under its custom URI scheme.
 * register_asset_scheme installs serve as the scheme's handler and marks the scheme secure and
 * CORS-enabled. serve answers each request from load_asset with the path's MIME type, or fails it
 * with 403 or 404.
 */
#include "shell/asset_scheme.hpp"

#include <string>

#include "shell/assets.hpp"
#include "shell/gobject_ptr.hpp"

namespace ostrevo::shell {

namespace {

void fail(WebKitURISchemeRequest* request, int code, const std::string& message) {
  GErrorPtr error(
      g_error_new_literal(g_quark_from_static_string("ostrevo-assets"), code, message.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A URI that does not begin with kAppOrigin is refused, so other origins on the same scheme get
  // nothing.
  if (uri == nullptr || !is_app_uri(uri)) {
    fail(request, 403, "not part of this application");
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  // An empty path or "/" is served as the index page.
  if (path.empty() || path == "/") path = "/index.html";
  std::optional<std::string> body = load_asset(path);
  if (!body) {
    fail(request, 404, "no such file: " + path);
    return;
  }
  const gsize size = body->size();
  // The body moves into a heap string owned by the GBytes, whose free function deletes it when the
  // last reference goes. The stream holds its own reference, so the local one is dropped right
  // after the stream is created.
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(mime_type(path)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  return uri.starts_with(kAppOrigin);
}

void register_asset_scheme(WebKitWebContext* context) {
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace ostrevo::shell
