#pragma once
// The broker path's one entry point: opens the broker session, starts the depth, trade and volume
// subscriptions and the company lookup, and hands back their four receiving ends. A release watcher
// keeps the connect's own share of the session until the session shutdown watch says stop.
#include <string>

#include "quillon/book.hpp"
#include "quillon/config.hpp"
#include "quillon/error.hpp"
#include "quillon/l2_types.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace quillon::ibkr_client {

struct BrokerFeeds {
  rt::Receiver<DepthUpdate> depth;
  rt::Receiver<TradeUpdate> trades;
  rt::Receiver<RtVolumeUpdate> volume;
  rt::Receiver<CompanyInfo> company;
};

// Waits for the connect alone; the error is that of the connect, unchanged, and then nothing has
// been started. Every task is detached on `executor`; none is ever aborted.
rt::Task<Result<BrokerFeeds>> subscribe(rt::Executor executor, const Args& args, std::string symbol,
                                        rt::WatchReceiver<bool> shutdown);

}  // namespace quillon::ibkr_client
