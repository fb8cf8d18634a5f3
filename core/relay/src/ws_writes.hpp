#pragma once
// What the client writes to the relay: its messages, its Close frames, and the watch that ends
// every write under way once the task is asked to stop. Made for the two kinds of connection,
// PlainWs and TlsWs.
#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "ws_connection.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quillon::ws_client::detail {

std::string subscribe_text(const std::string& symbol);
std::string luld_subscribe_text(const std::string& symbol);
std::string set_depth_text(std::int32_t depth, const std::string& symbol);
inline const std::string kPongText = R"({"action":"pong"})";

// One text message; the error of its write, if any.
template <class Ws>
rt::Task<boost::system::error_code> send_text(Ws& ws, const std::string& text);

// A Close frame with neither status code nor reason, and the closing handshake bounded by
// `close_limit`; its outcome does not matter. The socket is closed after it.
template <class Ws>
rt::Task<void> send_close(Ws& ws, std::chrono::milliseconds close_limit);

// The Close frame (1009) for a message over the size limit, written under the failed WebSocket
// layer within `close_limit`; the socket is closed after it.
template <class Ws>
rt::Task<void> refuse_too_big(Ws& ws, std::chrono::milliseconds close_limit);

// Beside a connection for its whole life: stops `writes` once `watch` asks the task to stop, and
// ends when `over` closes.
rt::Task<void> stop_writes_on_request(rt::WatchReceiver<bool> watch, std::shared_ptr<WriteWatch> writes,
                                      rt::Receiver<Unit> over);

extern template rt::Task<boost::system::error_code> send_text(PlainWs&, const std::string&);
extern template rt::Task<boost::system::error_code> send_text(TlsWs&, const std::string&);
extern template rt::Task<void> send_close(PlainWs&, std::chrono::milliseconds);
extern template rt::Task<void> send_close(TlsWs&, std::chrono::milliseconds);
extern template rt::Task<void> refuse_too_big(PlainWs&, std::chrono::milliseconds);
extern template rt::Task<void> refuse_too_big(TlsWs&, std::chrono::milliseconds);

}  // namespace quillon::ws_client::detail
