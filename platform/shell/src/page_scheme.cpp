// The web context of every window and the shell's own URL scheme in it, which serves the embedded
// page files (with their policy header) and answers anything else with "not found".
#include <libsoup/soup.h>

#include <string>

#include "core.hpp"

namespace shell {

void Core::init_web_context() {
  context_.reset(webkit_web_context_new());
  webkit_web_context_register_uri_scheme(context_.get(), std::string(kUrlScheme).c_str(), &Core::on_scheme_request,
                                         this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kUrlScheme).c_str());
}

void Core::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Core*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedFile> served;
  if (auto loc = parse_asset_url(uri ? uri : "")) {
    served = serve(self->assets_, self->config_.csp, loc->host, loc->path);
  }
  if (!served) {
    logger()->debug("not served: {}", uri ? uri : "");
    glib::Error error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : ""));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  auto size = served->body.size();
  auto body = std::make_unique<std::string>(std::move(served->body));
  // The bytes own the body from here on and free it with their last reference.
  glib::Bytes bytes(g_bytes_new_with_free_func(
      body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body.get()));
  body.release();
  glib::Object<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  glib::Object<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  std::string content_type = served->mime;
  if (content_type.starts_with("text/") || content_type == "application/json") content_type += "; charset=utf-8";
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  if (served->csp) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace shell
