#pragma once
// The broker path's requests over one TWS API session: the connect with its client-id retry, the
// market-depth, tick-by-tick trade and RT Volume subscriptions, and the company lookup. Each
// subscription runs as a detached task that owns its share of the session and feeds a bounded
// channel with the same records the relay feeds produce, so the pumps cannot tell the sources apart.
#include <cstdint>
#include <string>

#include "quillon/book.hpp"
#include "quillon/config.hpp"
#include "quillon/error.hpp"
#include "quillon/ibkr_text.hpp"
#include "quillon/l2_types.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "tws/session.hpp"
#include "tws/types.hpp"

namespace quillon::ibkr {

inline constexpr int kMaxAttempts = 10;

// Gateway messages with these codes are notices about a depth request, not errors.
inline constexpr std::int32_t kFirstNoticeCode = 2100;
inline constexpr std::int32_t kLastNoticeCode = 2199;
// The gateway's order to empty the depth book before the rows that follow.
inline constexpr std::int32_t kDepthResetCode = 317;

// Connects to the gateway named by the arguments, trying client ids base to base + 9 while the
// gateway reports the id in use (or closes during the handshake). The error is the client's own.
rt::Task<Result<tws::Session>> connect(rt::Executor executor, const Args& args);

// Each starts its task on `executor` and returns the channel's receiving end at once; failures of
// the subscription show only in the task's log lines. The depth task keeps the gateway's rows as
// its lists (DepthRows) and sends the plain-key row changes that keep the book equal to them. The task ends when its stream ends or when a
// send finds the receiving end gone; nothing else stops it.
rt::Receiver<DepthUpdate> subscribe_depth(rt::Executor executor, tws::Session session, std::string symbol,
                                          std::int32_t rows);
rt::Receiver<TradeUpdate> subscribe_trades(rt::Executor executor, tws::Session session, std::string symbol);
rt::Receiver<RtVolumeUpdate> subscribe_rtvolume(rt::Executor executor, tws::Session session, std::string symbol);

// The first contract-details record's company texts, or absent (no record, or the request failed);
// every outcome has its log line.
rt::Task<CompanyInfo> fetch_company_info(tws::Session& session, const std::string& symbol);

// One gateway row with its operation, side, size and exchange mapped, at the gateway's position:
// what DepthRows then places in the gateway's lists.
DepthUpdate depth_update_from(const tws::DepthRow& row);
DepthUpdate depth_update_from(tws::DepthRowMm&& row);
// One trade print for Time & Sales, its time of day in UTC.
TradeUpdate trade_update_from(tws::TradePrint&& print);

}  // namespace quillon::ibkr
