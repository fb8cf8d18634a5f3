// What GLib, GTK and WebKit log, through GLib's structured-log writer into our own log.
#include <glib.h>

#include <string_view>

#include "log/log.hpp"
#include "shell/shell.hpp"

namespace shell {
namespace {

GLogWriterOutput write_glib_log(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string_view domain = "glib", message;
  for (gsize i = 0; i < n; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length >= 0 && key != "MESSAGE" && key != "GLIB_DOMAIN") continue;
    auto* value = static_cast<const char*>(fields[i].value);
    std::string_view text = fields[i].length < 0 ? std::string_view(value)
                                                 : std::string_view(value, static_cast<std::size_t>(fields[i].length));
    if (key == "MESSAGE") message = text;
    if (key == "GLIB_DOMAIN" && !text.empty()) domain = text;
  }
  spdlog::level::level_enum to;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    to = spdlog::level::err;
  } else if (level & G_LOG_LEVEL_WARNING) {
    to = spdlog::level::warn;
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    to = spdlog::level::info;
  } else {
    return G_LOG_WRITER_HANDLED;  // debug: below the console's level
  }
  qlog::get(domain)->log(to, "{}", message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void forward_library_logs() { g_log_set_writer_func(&write_glib_log, nullptr, nullptr); }

}  // namespace shell
