#include "desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace gui_test {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open() { return DisplayPtr(XOpenDisplay(nullptr)); }

std::vector<unsigned long> cardinals(Display* d, Window w, const char* name) {
  Atom prop = XInternAtom(d, name, False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items out as longs
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

std::string utf8_name(Display* d, Window w) {
  Atom prop = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 16, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

std::optional<WindowInfo> find_window(pid_t pid) {
  auto d = open();
  if (!d) return std::nullopt;
  Window root = DefaultRootWindow(d.get()), parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d.get(), root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<WindowInfo> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    Window w = children[i];
    auto pids = cardinals(d.get(), w, "_NET_WM_PID");
    if (pids.empty() || static_cast<pid_t>(pids[0]) != pid) continue;
    XWindowAttributes attr;
    if (!XGetWindowAttributes(d.get(), w, &attr) || attr.map_state != IsViewable) continue;
    WindowInfo info;
    info.id = w;
    info.title = utf8_name(d.get(), w);
    info.x = attr.x;
    info.y = attr.y;
    info.width = attr.width;
    info.height = attr.height;
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d.get(), w, &hints, &supplied) && (hints.flags & PMinSize)) {
      info.min_width = hints.min_width;
      info.min_height = hints.min_height;
    }
    auto icon = cardinals(d.get(), w, "_NET_WM_ICON");
    if (icon.size() >= 2) {
      // Several sizes may follow one another; the first is enough here.
      info.icon_width = static_cast<int>(icon[0]);
      info.icon_height = static_cast<int>(icon[1]);
      auto pixels = static_cast<std::size_t>(info.icon_width) * static_cast<std::size_t>(info.icon_height);
      if (icon.size() >= 2 + pixels) {
        for (std::size_t k = 0; k < pixels; ++k) info.icon.push_back(static_cast<std::uint32_t>(icon[2 + k]));
      }
    }
    found = info;
  }
  if (children) XFree(children);
  return found;
}

bool request_close(unsigned long window) {
  auto d = open();
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  bool ok = XSendEvent(d.get(), window, False, NoEventMask, &ev) != 0;
  XFlush(d.get());
  return ok;
}

bool resize_window(unsigned long window, int width, int height) {
  auto d = open();
  if (!d) return false;
  XResizeWindow(d.get(), window, static_cast<unsigned int>(width), static_cast<unsigned int>(height));
  XSync(d.get(), False);
  return true;
}

int Screenshot::count(Rgb colour, int x0, int y0, int w, int h) const {
  int n = 0;
  for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y) {
    for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) n += at(x, y) == colour;
  }
  return n;
}

std::optional<Screenshot> screenshot(const std::string& scratch_file) {
  std::string cmd = "import -window root -depth 8 ppm:'" + scratch_file + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream in(scratch_file, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Screenshot s;
  in >> magic >> s.width >> s.height >> maxval;
  in.get();
  if (magic != "P6" || maxval != 255 || s.width <= 0 || s.height <= 0) return std::nullopt;
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height) * 3);
  if (!in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()))) return std::nullopt;
  s.pixels.resize(raw.size() / 3);
  for (std::size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = {raw[3 * i], raw[3 * i + 1], raw[3 * i + 2]};
  return s;
}

bool save_png(const std::string& file, int x, int y, int width, int height) {
  std::string cmd = "import -window root -crop " + std::to_string(width) + "x" + std::to_string(height) + "+" +
                    std::to_string(x) + "+" + std::to_string(y) + " +repage png:'" + file + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace gui_test
