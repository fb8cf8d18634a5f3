#include "quillon/ibkr_client.hpp"

#include "log/log.hpp"
#include "quillon/channels.hpp"
#include "quillon/ibkr.hpp"
#include "rt/task.hpp"

#include <optional>
#include <utility>

namespace quillon::ibkr_client {
namespace {

rt::Task<void> company_lookup(std::string symbol, tws::Session session, rt::Sender<CompanyInfo> tx) {
  CompanyInfo info = co_await ibkr::fetch_company_info(session, symbol);
  // The one value of the channel: it always finds room, and a pump already gone needs no word.
  (void)co_await tx.send(std::move(info));
}

rt::Task<void> release_watcher(std::string symbol, rt::WatchReceiver<bool> shutdown, tws::Session session) {
  std::optional<tws::Session> share(std::move(session));
  // Only a change counts, never the value found at the start; a gone sender means stop as well.
  while (co_await shutdown.changed()) {
    if (shutdown.borrow()) break;
  }
  share.reset();
  qlog::get("quillon::ibkr_client")->info("IBKR direct connection released for {}", symbol);
}

}  // namespace

rt::Task<Result<BrokerFeeds>> subscribe(rt::Executor executor, const Args& args, std::string symbol,
                                        rt::WatchReceiver<bool> shutdown) {
  Result<tws::Session> connected = co_await ibkr::connect(executor, args);
  if (!connected) co_return std::move(connected).error();
  tws::Session session = std::move(connected).value();

  rt::Receiver<DepthUpdate> depth = ibkr::subscribe_depth(executor, session, symbol, args.ibkr_rows);
  rt::Receiver<TradeUpdate> trades = ibkr::subscribe_trades(executor, session, symbol);
  rt::Receiver<RtVolumeUpdate> volume = ibkr::subscribe_rtvolume(executor, session, symbol);

  auto [company_tx, company_rx] = rt::channel<CompanyInfo>(kCompanyCapacity);
  rt::spawn(executor, company_lookup(symbol, session, std::move(company_tx)));
  rt::spawn(executor, release_watcher(symbol, std::move(shutdown), std::move(session)));

  co_return BrokerFeeds{std::move(depth), std::move(trades), std::move(volume), std::move(company_rx)};
}

}  // namespace quillon::ibkr_client
