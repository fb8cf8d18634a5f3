#pragma once
// The six pump tasks of a session: each drains one feed channel into the state and the page. Every
// turn looks at its sources in a fixed order (stop signal first) and handles exactly one of them.
#include <memory>
#include <string>

#include "app_handle.hpp"
#include "quillon/book.hpp"
#include "quillon/l2_types.hpp"
#include "quillon/luld.hpp"
#include "rt/channel.hpp"
#include "state.hpp"

namespace quillon_gui {

// Applies each update to the book as it arrives; every 100 ms, and only when something changed or
// "set_depth" asked for it, emits one "depth-update". Marks the state disconnected when the feed
// ends without a stop. A row refused by a full side, and a level listing only its largest pairs,
// are each logged once per session at WARN.
rt::Task<void> ws_depth_background(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                   rt::Receiver<quillon::DepthUpdate> depth_rx, ShutdownReceiver shutdown);
rt::Task<void> ws_trades_background(std::shared_ptr<AppHandle> app, rt::Receiver<quillon::TradeUpdate> trades_rx,
                                    ShutdownReceiver shutdown);
// Keeps the latest positive volume and VWAP for the next depth refresh; emits nothing.
rt::Task<void> ws_rtvolume_background(std::shared_ptr<AppState> state,
                                      rt::Receiver<quillon::RtVolumeUpdate> volume_rx, ShutdownReceiver shutdown);
// An absent record (company not found) ends the pump.
rt::Task<void> ws_info_background(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                  rt::Receiver<quillon::CompanyInfo> info_rx, ShutdownReceiver shutdown);
rt::Task<void> ws_status_background(std::shared_ptr<AppHandle> app, rt::Receiver<std::string> status_rx,
                                    ShutdownReceiver shutdown);
// Listens to its own watch, not the session's. Reports `luld_enabled`, the switch its session's feed
// was started with: the switch in force may have changed since without reaching that feed.
rt::Task<void> luld_multiplexed_background(std::shared_ptr<AppHandle> app, std::string symbol, bool luld_enabled,
                                           rt::Receiver<quillon::LuldUpdate> luld_rx, ShutdownReceiver luld_shutdown);

// One refresh of the depth view from a book, as the depth pump builds it (outside any lock but the
// book's). Kept apart so it can be measured on its own.
struct BookView {
  std::vector<quillon::AggregatedLevel> bids;
  std::vector<quillon::AggregatedLevel> asks;
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::optional<double> spread;
  std::uint64_t update_count = 0;
  // Pairs of the shown levels past L2Book::kMaxLevelPairs a level, not listed.
  std::size_t pairs_left_out = 0;
};
BookView view_book(const quillon::L2Book& book, std::size_t depth);
DepthUpdatePayload make_depth_payload(BookView view, const quillon::MetricsSnapshot& stats, double total_volume,
                                      double vwap);

}  // namespace quillon_gui
