// The page as WebKitGTK lays it out in the real window, at the minimum, the opening and a large
// size: boxes read from the page through the probe program (page_probe.cpp), pixels read from the
// screen, and a screenshot of each size kept for a person to look at.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "child.hpp"
#include "desktop.hpp"
#include "probe_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using gui_test::Child;
using gui_test::ChildOptions;
using gui_test::Probe;
using gui_test::probe_env;
using gui_test::Rgb;

// Every cell of the ladder and of Time & Sales, header rows included: no cell reaches into the
// next, and its text lies inside its own content box, unless the cell itself cuts the text off
// with an ellipsis (on screen only the part inside is drawn).
constexpr const char* kCellCheck = R"js((() => {
  const bad = [];
  const px = (v) => parseFloat(v) || 0;
  const rows = document.querySelectorAll('#book-fixed-table tr, #book-body tr, #tas-table thead tr, #tas-body tr');
  let checked = 0;
  for (const tr of rows) {
    const cells = [...tr.cells];
    const where = (i) => `${tr.parentElement.id || tr.parentElement.tagName} row ${tr.rowIndex} cell ${i}`;
    for (let i = 0; i < cells.length; i++) {
      const c = cells[i], r = c.getBoundingClientRect(), s = getComputedStyle(c);
      if (i + 1 < cells.length) {
        const n = cells[i + 1].getBoundingClientRect();
        if (r.right > n.left + 0.5) bad.push(`${where(i)}: ends at ${r.right}, the next starts at ${n.left}`);
      }
      if (!c.textContent) continue;
      ++checked;
      const range = document.createRange();
      range.selectNodeContents(c);
      const t = range.getBoundingClientRect();
      const left = r.left + px(s.borderLeftWidth) + px(s.paddingLeft);
      const right = r.right - px(s.borderRightWidth) - px(s.paddingRight);
      if (t.left >= left - 0.5 && t.right <= right + 0.5) continue;
      // The ladder's separator is a drawn line: clipping the empty sides of its glyph is enough.
      const separator = tr.parentElement.id === 'book-body' && i === 3;
      const cut = s.overflowX === 'hidden' && s.whiteSpace === 'nowrap' && right > left &&
                  (s.textOverflow === 'ellipsis' || (separator && s.textOverflow === 'clip'));
      if (!cut) bad.push(`${where(i)} "${c.textContent.slice(0, 12)}": text ${t.left}..${t.right} outside ${left}..${right}, not cut`);
    }
  }
  return { bad, checked };
})())js";

// The status text against the toolbar row it sits on: whether it is cut, and how much of the row
// is left blank (spacers and the row's ends).
constexpr const char* kStatusCheck = R"js((() => {
  const bar = document.getElementById('toolbar'), st = document.getElementById('status-text');
  const b = bar.getBoundingClientRect(), s = st.getBoundingClientRect(), cs = getComputedStyle(bar);
  const row = [...bar.children].map((e) => [e, e.getBoundingClientRect()])
    .filter(([e, r]) => getComputedStyle(e).display !== 'none' && r.top <= s.bottom && r.bottom >= s.top);
  let blank = 0;
  for (const [e, r] of row) if (e.classList.contains('spacer')) blank += r.width;
  const lefts = row.map(([, r]) => r.left), rights = row.map(([, r]) => r.right);
  blank += Math.min(...lefts) - (b.left + parseFloat(cs.paddingLeft));
  blank += (b.right - parseFloat(cs.paddingRight)) - Math.max(...rights);
  return {
    text: st.textContent, cut: st.scrollWidth > st.clientWidth, overflow: getComputedStyle(st).textOverflow,
    width: s.width, blank,
  };
})())js";

// The open dialog: where Save and Cancel are (and whether a click there reaches them), whether
// its body scrolls and shows a bar for it, and the protocol choice beside a text field.
constexpr const char* kDialogCheck = R"js((() => {
  const out = { buttons: {} };
  const inView = (r) => r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
  const reachable = (el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return inView(r) && !!hit && (hit === el || el.contains(hit));
  };
  // Scrolled into view by the dialog's own scrolling boxes only, and each of those must show its bar.
  const scrollers = (el) => {
    const list = [];
    for (let a = el.parentElement; a; a = a.parentElement) {
      const oy = getComputedStyle(a).overflowY;
      if ((oy === 'auto' || oy === 'scroll') && a.scrollHeight > a.clientHeight) list.push(a);
    }
    return list;
  };
  for (const id of ['settings-save', 'settings-cancel']) {
    const el = document.getElementById(id);
    const direct = reachable(el);
    let byScroll = false, barsShown = true;
    if (!direct) {
      const boxes = scrollers(el);
      for (const a of boxes) barsShown = barsShown && a.offsetWidth - a.clientWidth > 0;
      el.scrollIntoView({ block: 'nearest' });
      byScroll = boxes.length > 0 && reachable(el);
      for (const a of boxes) a.scrollTop = 0;
    }
    out.buttons[id] = { direct, byScroll, barsShown };
  }
  const dialog = document.querySelector('.modal-dialog').getBoundingClientRect();
  out.dialog = { top: dialog.top, left: dialog.left, right: dialog.right, bottom: dialog.bottom };
  const body = document.querySelector('.modal-body');
  out.body = { scrolls: body.scrollHeight > body.clientHeight, bar: body.offsetWidth - body.clientWidth };
  const field = (id) => {
    const el = document.getElementById(id), s = getComputedStyle(el), r = el.getBoundingClientRect();
    return { background: s.backgroundColor, border: s.borderTopColor, height: r.height,
             left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  };
  out.select = field('settings-protocol');
  out.text = field('settings-quic-url');
  return out;
})())js";

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Json level(double price, Json exchanges) {
  long total = 0;
  for (const auto& e : exchanges) total += e[1].get<long>();
  return {{"price", price}, {"total_size", total}, {"exchanges", std::move(exchanges)}};
}

// A book of real prices in the forties, the widest sizes the ladder meets, and one exchange name of
// 100,000 characters; a Time & Sales list whose exchange has six characters.
void fill_page(Probe& probe) {
  Json bids = Json::array(), asks = Json::array();
  for (int i = 0; i < 30; ++i) {
    bids.push_back(level(47.04 - 0.01 * i, Json::array({Json::array({"NSDQ", 1234567 - i}), Json::array({"ARCA", 100})})));
    asks.push_back(level(47.05 + 0.01 * i, Json::array({Json::array({"ARCA", 7654321 - i}), Json::array({"EDGX", 200})})));
  }
  asks[1]["exchanges"][0][0] = repeated("MEMX", 25000);
  probe.emit("depth-update", {{"bids", bids},       {"asks", asks},       {"spread", 0.01},  {"best_bid", 47.04},
                              {"best_ask", 47.05},  {"update_count", 987654}, {"pressure", 1.2}, {"pressure_z", -1.3},
                              {"cum100", -12.3},    {"cum20", -3.4},      {"cum5", 0.2},     {"upticks", 18},
                              {"downticks", 14},    {"total_volume", 12345678.0}, {"vwap", 47.0312}});
  for (int i = 0; i < 40; ++i) {
    probe.emit("trade-update", {{"time", "09:31:" + std::string(i < 10 ? "0" : "") + std::to_string(i)},
                                {"price", 47.05 + 0.01 * (i % 3)},
                                {"size", 123456 + i},
                                {"exchange", "ABCDEF"}});
  }
  probe.emit("company-info", {{"long_name", repeated("American Battery Technology Company ", 4)},
                              {"industry", "Industrial"},
                              {"category", "Metals & Mining"}});
}

bool near_colour(Rgb a, Rgb b) {
  auto d = [](int x, int y) { return x > y ? x - y : y - x; };
  return d(a.r, b.r) <= 2 && d(a.g, b.g) <= 2 && d(a.b, b.b) <= 2;
}

class PageInTheWindow : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / "gui-page";
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config" / "quillon-gui");
    fs::create_directories(dir_ / "home");
    fs::create_directories(shots_);
    // The tunnel mode shows the dialog's two extra fields, its tallest form; without a key in the
    // keyring a connect fails at once, with an error for the status line.
    std::ofstream(dir_ / "config" / "quillon-gui" / "settings.json")
        << R"({"protocol": "quic-tunnel", "tunnel_quic_url": "quic://127.0.0.1:9", "tunnel_ibkr_host": "gateway.invalid:4002"})";
  }

  fs::path dir_;
  fs::path shots_ = QUILLON_GUI_SHOT_DIR;
};

TEST_F(PageInTheWindow, EveryPartStaysInsideItsBoxFromTheMinimumSizeUp) {
  ChildOptions o;
  const std::string socket = (dir_ / "probe.sock").string();
  o.env = probe_env(dir_, socket);
  Child child(QUILLON_GUI_PAGE_PROBE_EXE, o, dir_.string());
  Probe probe;
  ASSERT_TRUE(probe.connect(socket, child, 60s)) << child.out() << child.err();
  ASSERT_TRUE(probe.wait_for_page()) << child.out() << child.err();
  std::optional<gui_test::WindowInfo> window;
  for (int i = 0; i < 300 && !window; ++i, std::this_thread::sleep_for(100ms)) window = gui_test::find_window(child.pid());
  ASSERT_TRUE(window);

  // The status line as the program writes it: a connect that the native side refuses.
  probe.eval("document.getElementById('symbol-input').value = 'ABAT';"
             "document.getElementById('connect-btn').click(); true");
  ASSERT_TRUE(probe.wait_for("document.getElementById('status-text').textContent.startsWith('Error: ')"));
  const std::string error = probe.eval("document.getElementById('status-text').textContent").get<std::string>();
  EXPECT_GT(error.size(), 40u) << error;
  fill_page(probe);

  struct Size {
    int width, height;
  };
  for (Size size : {Size{500, 300}, Size{760, 450}, Size{1400, 900}}) {
    const std::string at = std::to_string(size.width) + "x" + std::to_string(size.height);
    SCOPED_TRACE(at);
    ASSERT_TRUE(gui_test::resize_window(window->id, size.width, size.height));
    ASSERT_TRUE(probe.wait_for("innerWidth === " + std::to_string(size.width) +
                               " && innerHeight === " + std::to_string(size.height)))
        << probe.eval("[innerWidth, innerHeight]").dump();
    window = gui_test::find_window(child.pid());
    ASSERT_TRUE(window);

    // ---- the page ----
    ASSERT_TRUE(probe.wait_for_paint());
    EXPECT_TRUE(gui_test::save_png((shots_ / ("page-" + at + ".png")).string(), window->x, window->y, size.width,
                                   size.height));
    Json cells = probe.eval(kCellCheck);
    EXPECT_GT(cells["checked"].get<int>(), 100) << "the ladder and the list are filled";
    EXPECT_EQ(cells["bad"], Json::array()) << cells["bad"].dump(1);

    Json status = probe.eval(kStatusCheck);
    EXPECT_EQ(status["text"], error);
    EXPECT_EQ(status["overflow"], "ellipsis");
    if (status["cut"].get<bool>()) {
      EXPECT_LT(status["blank"].get<double>(), 1.0) << "cut while its row has room: " << status.dump();
    }
    if (size.width >= 1400) {
      EXPECT_FALSE(status["cut"].get<bool>()) << "room enough for the whole text: " << status.dump();
    }

    // ---- the settings dialog ----
    probe.eval("document.getElementById('settings-btn').click(); true");
    ASSERT_TRUE(probe.wait_for("!document.getElementById('settings-overlay').classList.contains('hidden')"
                               " && document.getElementById('settings-protocol').value === 'quic-tunnel'"
                               " && document.getElementById('tunnel-fields').style.display === 'block'"));
    ASSERT_TRUE(probe.wait_for_paint());
    EXPECT_TRUE(gui_test::save_png((shots_ / ("dialog-" + at + ".png")).string(), window->x, window->y, size.width,
                                   size.height));
    auto shot = gui_test::screenshot((dir_ / "screen.ppm").string());
    ASSERT_TRUE(shot);
    Json dialog = probe.eval(kDialogCheck);
    for (const char* id : {"settings-save", "settings-cancel"}) {
      const Json& b = dialog["buttons"][id];
      EXPECT_TRUE(b["direct"].get<bool>() || (b["byScroll"].get<bool>() && b["barsShown"].get<bool>()))
          << id << " out of reach: " << dialog.dump();
    }
    EXPECT_GE(dialog["dialog"]["top"].get<double>(), -0.5) << "the dialog's header in view";
    if (dialog["body"]["scrolls"].get<bool>()) {
      EXPECT_GT(dialog["body"]["bar"].get<double>(), 0) << "a body that scrolls shows its bar: " << dialog.dump();
    }

    const Json& sel = dialog["select"];
    const Json& text = dialog["text"];
    EXPECT_EQ(sel["background"], text["background"]);
    EXPECT_EQ(sel["background"], "rgb(14, 14, 14)");
    EXPECT_EQ(sel["border"], text["border"]);
    EXPECT_EQ(sel["height"], text["height"]);
    // Drawn as styled, not by the theme: the padding left of the choice's text shows the field
    // background, as it does in the text field; and the arrow is there at its right end.
    auto pixel = [&](const Json& box, double dx) {
      return shot->at(window->x + static_cast<int>(box["left"].get<double>() + dx),
                      window->y + static_cast<int>((box["top"].get<double>() + box["bottom"].get<double>()) / 2));
    };
    const Rgb field_bg{0x0e, 0x0e, 0x0e};
    EXPECT_TRUE(near_colour(pixel(text, 4), field_bg));
    for (double dx : {3.0, 4.0, 5.0}) {
      const Rgb p = pixel(sel, dx);
      EXPECT_TRUE(near_colour(p, field_bg)) << "the protocol choice at +" << dx << ": " << int(p.r) << "," << int(p.g)
                                            << "," << int(p.b);
    }
    const int ax = window->x + static_cast<int>(sel["right"].get<double>()) - 24;
    const int ay = window->y + static_cast<int>(sel["top"].get<double>()) + 2;
    const int ah = static_cast<int>(sel["bottom"].get<double>() - sel["top"].get<double>()) - 4;
    int arrow = 0;
    for (int y = ay; y < ay + ah; ++y) {
      for (int x = ax; x < ax + 20; ++x) arrow += !near_colour(shot->at(x, y), field_bg);
    }
    EXPECT_GT(arrow, 4) << "the arrow of the protocol choice";

    probe.eval("document.getElementById('settings-cancel').click(); true");
    ASSERT_TRUE(probe.wait_for("document.getElementById('settings-overlay').classList.contains('hidden')"));
  }

  auto w = gui_test::find_window(child.pid());
  ASSERT_TRUE(w);
  ASSERT_TRUE(gui_test::request_close(w->id));
  auto status = child.wait_for(30s);
  ASSERT_TRUE(status) << "the program did not end after its window closed";
  EXPECT_EQ(*status, 0) << child.err();
}

}  // namespace
