#include "quillon/feed_channels.hpp"

#include <utility>

namespace quillon {

FeedChannels FeedChannels::create(std::size_t depth_capacity) {
  auto [depth_tx, depth_rx] = rt::channel<DepthUpdate>(depth_capacity);
  auto [trades_tx, trades_rx] = rt::channel<TradeUpdate>(kTradesCapacity);
  auto [volume_tx, volume_rx] = rt::channel<RtVolumeUpdate>(kVolumeCapacity);
  auto [company_tx, company_rx] = rt::channel<CompanyInfo>(kCompanyCapacity);
  auto [status_tx, status_rx] = rt::channel<std::string>(kDepthStatusCapacity);
  auto [luld_tx, luld_rx] = rt::channel<LuldUpdate>(kLuldCapacity);
  auto [control_tx, control_rx] = rt::channel<ControlCommand>(kControlCapacity);
  return FeedChannels{
      FeedSenders{std::move(depth_tx), std::move(trades_tx), std::move(volume_tx), std::move(company_tx),
                  std::move(status_tx), std::move(luld_tx)},
      std::move(control_rx),
      FeedReceivers{std::move(depth_rx), std::move(trades_rx), std::move(volume_rx), std::move(company_rx),
                    std::move(status_rx), std::move(luld_rx)},
      std::move(control_tx),
  };
}

}  // namespace quillon
