#pragma once
// Owning holders for the GLib, GTK and WebKit references the shell takes, so that each one is
// released exactly once, on every path out of the code that took it. A reference handed on with
// "transfer full" leaves its holder through release().
#include <glib-object.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace shell::glib {

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
// A reference we own to a GObject. Not for a widget: its floating reference goes to the
// container it is packed into.
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;

struct Free {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
// Text that GLib or JavaScriptCore allocated for us.
using Text = std::unique_ptr<char, Free>;

struct BytesUnref {
  void operator()(GBytes* bytes) const noexcept { g_bytes_unref(bytes); }
};
using Bytes = std::unique_ptr<GBytes, BytesUnref>;

struct ErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct UserScriptUnref {
  void operator()(WebKitUserScript* script) const noexcept { webkit_user_script_unref(script); }
};
using UserScript = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

}  // namespace shell::glib
