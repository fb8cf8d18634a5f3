#include "quillon/ws_client.hpp"

#include "log/log.hpp"
#include "quillon/detail/ws_client_timings.hpp"
#include "quillon/quic_common.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "ws_connection.hpp"
#include "ws_reader.hpp"
#include "ws_url.hpp"
#include "ws_writes.hpp"
#include "quillon/shared_value.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace quillon::ws_client {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using rt::Task;
using namespace detail;

SharedValue<WsClientTimings> current_timings;

std::shared_ptr<spdlog::logger> logger() { return qlog::get("quillon::ws_client"); }

// The read limit's wake-up, every `read_limit` on a fixed grid, its first one taken: a readiness
// wait that stays armed while the other sources win the race, where a timer armed afresh and
// cancelled at every pass costs a trip through the reactor and the wake-up of a worker each.
rt::Interval limit_grid(const rt::Executor& ex, std::chrono::milliseconds read_limit) {
  rt::Interval grid(ex, std::max(read_limit, std::chrono::milliseconds(1)));
  (void)grid.try_tick();
  return grid;
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == net::error::eof || ec == beast::http::error::end_of_stream;
}

enum class After { Reconnect, Pause, End };

// Aborts a task on every way out of the scope that started it; a task that has ended is left be.
struct AbortOnExit {
  rt::JoinHandle task;
  ~AbortOnExit() { task.abort(); }
};

class Client {
 public:
  Client(std::string symbol, std::string url, rt::WatchReceiver<bool> shutdown, FeedSenders senders,
         rt::Receiver<ControlCommand> commands, bool luld)
      : symbol_(std::move(symbol)),
        url_(std::move(url)),
        shutdown_(std::move(shutdown)),
        senders_(std::move(senders)),
        commands_(std::move(commands)),
        luld_(luld),
        log_(logger()) {}

  Task<void> run() {
    for (;;) {
      shutdown_.mark_seen();
      if (shutdown_.borrow()) {
        log_->info("L2 WS task: shutdown before connect for {}", symbol_);
        co_return;
      }
      // One attempt, its connection and the pause after it run with the same timings.
      timings_ = detail::timings();
      After next = co_await connect_and_serve();
      if (next == After::End) co_return;
      if (next == After::Reconnect) {
        log_->info("L2 WS disconnected for {}, reconnecting in {}...", symbol_,
                   quic_common::duration_text(timings_.reconnect_pause));
      }
      if (failure_) {
        if (auto text = outage_.failed(failure_->first, failure_->second))
          co_await send_own_status(senders_.depth_status, std::move(*text), shutdown_);
        failure_.reset();
      }
      if (!co_await pause()) co_return;
    }
  }

 private:
  // A change of the watch (or its sender leaving) counts as a stop request here.
  Task<bool> pause() {
    const auto until = rt::Clock::now() + timings_.reconnect_pause;
    for (;;) {
      if (shutdown_.has_changed()) co_return false;
      if (rt::Clock::now() >= until) co_return true;
      co_await rt::any_ready(shutdown_.ready(), rt::sleep_until(until));
    }
  }

  // Why this attempt or connection failed, for the depth-status bar once it is over.
  void lost(OutageKind kind, std::string cause) { failure_.emplace(kind, std::move(cause)); }

  static std::string read_end_cause(const boost::system::error_code& ec) {
    if (!ec || is_end_of_stream(ec)) return "closed by the relay";
    if (ec == net::error::connection_reset) return "connection reset";
    if (ec == net::error::timed_out) return "timed out";
    return "read error";
  }

  // True when the watch now asks to stop: the value is true or its sender is gone.
  bool stop_requested() {
    shutdown_.mark_seen();
    return shutdown_.borrow() || shutdown_.has_changed();
  }

  Task<After> connect_and_serve() {
    auto url = parse_url(url_);
    if (!url) {
      log_->warn("L2 WS connect failed ({}): {}", mask_api_key(url_), url.error().message());
      lost(OutageKind::Unreachable, "invalid relay address");
      co_return After::Reconnect;
    }
    std::shared_ptr<ssl::context> tls;
    if (url->tls) {
      if (auto made = tls_context(); made) {
        tls = *made;
      } else {
        log_->warn("L2 WS connect failed ({}): {}", mask_api_key(url_), made.error().message());
        lost(OutageKind::Unreachable, "TLS set-up failed");
        co_return After::Reconnect;
      }
    }

    // The attempt runs beside the watch on this task's strand, so the connection it opens needs
    // no locking. A stop request, the time limit or an abort of this task abandons it (aborted, it
    // ends at its next wait, the wait for the name lookup included); as a task of the runtime's, a
    // shutdown of the runtime waits for it.
    auto ex = co_await net::this_coro::executor;
    auto [dial_tx, dial_rx] = rt::channel<Dialed>(1);
    const AbortOnExit attempt{
        rt::spawn(ex, open_into(ex, std::move(*url), std::move(tls), timings_.write_limit, std::move(dial_tx)))};
    std::optional<Dialed> dialed;
    const auto give_up_at = rt::Clock::now() + timings_.connect_limit;
    for (;;) {
      if (shutdown_.has_changed()) {
        log_->info("L2 WS task: shutdown during connect for {}", symbol_);
        co_return After::End;
      }
      if ((dialed = dial_rx.try_recv())) break;
      if (dial_rx.is_closed()) {
        dialed.emplace();
        dialed->fail(Error("the connection attempt ended without a result"), "connection failed");
        break;
      }
      if (rt::Clock::now() >= give_up_at) {
        dialed.emplace();
        dialed->fail(Error("connection attempt timed out after " + quic_common::duration_text(timings_.connect_limit, " ")), "timed out");
        break;
      }
      co_await rt::any_ready(shutdown_.ready(), dial_rx.ready(), rt::sleep_until(give_up_at));
    }
    if (dialed->error) {
      log_->warn("L2 WS connect failed ({}): {}", mask_api_key(url_), dialed->error->message());
      lost(dialed->outage, dialed->cause);
      co_return After::Reconnect;
    }
    if (dialed->tls) {
      std::shared_ptr<TlsWs> ws = std::move(dialed->tls);
      const After after = co_await serve(ws);
      co_return after;
    }
    std::shared_ptr<PlainWs> ws = std::move(dialed->plain);
    const After after = co_await serve(ws);
    co_return after;
  }

  Result<std::shared_ptr<ssl::context>> tls_context() {
    if (!tls_) {
      try {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        // Honours SSL_CERT_FILE and SSL_CERT_DIR, else the system's trusted roots.
        ctx->set_default_verify_paths();
        ctx->set_verify_mode(ssl::verify_peer);
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        tls_ = std::move(ctx);
      } catch (const boost::system::system_error& e) {
        return Error("TLS set-up failed: " + e.code().message());
      }
    }
    return tls_;
  }

  // The client's own end of a connection on a stop request; every write still under way ends now.
  template <class Ws>
  Task<After> shut_down(Ws& ws) {
    log_->info("L2 WS task: shutdown signal for {}, closing", symbol_);
    writes_of(ws).stop();
    co_await send_close(ws, timings_.close_limit);
    co_return After::End;
  }

  // The stop watch beside the connection is a task of its own on this strand. It is joined before
  // the connection is given up, and an abort of this task, which skips the join, ends it too (the
  // sender of `over` goes); as a task of the runtime's, a shutdown of the runtime waits for it.
  template <class Ws>
  Task<After> serve(const std::shared_ptr<Ws>& ws) {
    const auto ex = co_await net::this_coro::executor;
    writes_of(*ws).set_stop_grace(timings_.stop_grace);
    writes_of(*ws).set_close_limit(timings_.close_limit);
    auto [over_tx, over_rx] = rt::channel<Unit>(1);
    rt::JoinHandle watcher =
        rt::spawn(ex, stop_writes_on_request(shutdown_, writes_of(*ws).shared_from_this(), std::move(over_rx)));
    std::optional<rt::Sender<Unit>> over(std::move(over_tx));
    const After after = co_await serve_connection(ws);
    over.reset();
    co_await watcher.join();
    co_return after;
  }

  template <class Ws>
  Task<After> serve_connection(const std::shared_ptr<Ws>& ws) {
    const auto ex = co_await net::this_coro::executor;
    WriteWatch& writes = writes_of(*ws);

    const std::string subscribe = subscribe_text(symbol_);
    if (auto ec = co_await send_text(*ws, subscribe)) {
      // A send that a stop request ended is no failure of the relay's.
      if (writes.stopped()) co_return co_await shut_down(*ws);
      log_->warn("L2 WS subscribe send failed: {}", ec.message());
      lost(OutageKind::Lost, "subscribe failed");
      co_return After::Pause;
    }
    if (luld_) {
      const std::string luld_subscribe = luld_subscribe_text(symbol_);
      if (auto ec = co_await send_text(*ws, luld_subscribe)) {
        if (writes.stopped()) co_return co_await shut_down(*ws);
        log_->warn("L2 WS LULD subscribe send failed: {}", ec.message());
      }
    }
    log_->info("{} WS connected, subscribed to {}{}", "L2", symbol_, luld_ ? " (with LULD)" : "");
    std::uint64_t last_seen = 0;
    rows_.new_connection();

    auto [bell_tx, bell] = rt::channel<Unit>(1);
    auto inbox = std::make_shared<Inbox>(std::move(bell_tx));
    const auto reader = std::make_shared<Reader<Ws>>(ws, inbox, ex, timings_.close_limit);
    reader->start();
    std::deque<Incoming> taken;
    rt::Interval limit = limit_grid(ex, timings_.read_limit);

    for (;;) {
      if (shutdown_.has_changed()) {
        if (stop_requested()) co_return co_await shut_down(*ws);
        continue;
      }
      if (commands_open_) {
        if (auto command = commands_.try_recv()) {
          co_await handle(*ws, *command);
          continue;
        }
        if (commands_.is_closed()) {
          log_->debug("L2 WS: command channel closed for {}", symbol_);
          commands_open_ = false;
          continue;
        }
      }
      if (taken.empty() && !inbox->queue.empty()) {
        (void)bell.try_recv();  // a ring for what is taken now
        taken.swap(inbox->queue);
        inbox->bytes = 0;
        inbox->rung = false;
        if (inbox->parked) {
          inbox->parked = false;
          reader->read_on();
        }
      }
      if (!taken.empty()) {
        Incoming in = std::move(taken.front());
        taken.pop_front();
        switch (in.kind) {
          case Incoming::Kind::Binary:
            if (!co_await handle_record(in.data, last_seen)) {
              log_->debug("Receiver dropped, closing WS");
              co_await send_close(*ws, timings_.close_limit);
              co_return After::End;
            }
            break;
          case Incoming::Kind::Text: {
            const std::string text = beast::buffers_to_string(in.data.data());
            co_await handle_text(*ws, text);
            break;
          }
          case Incoming::Kind::End:
            if (in.error == websocket::error::message_too_big) {
              log_->error("L2 WS error: message over the {} MiB limit", kMaxMessageBytes >> 20);
              co_await refuse_too_big(*ws, timings_.close_limit);
              lost(OutageKind::Lost, "message over the 16 MiB limit");
              co_return After::Reconnect;
            }
            // The socket was closed under the read because a write made no progress.
            if (writes.timed_out()) {
              log_->error("L2 WS error: write timed out after {}", quic_common::duration_text(writes.limit(), " "));
              lost(OutageKind::Lost, "timed out");
            } else {
              if (in.error && !is_end_of_stream(in.error)) log_->error("L2 WS error: {}", in.error.message());
              lost(OutageKind::Lost, read_end_cause(in.error));
            }
            co_return After::Reconnect;
        }
        continue;
      }
      (void)bell.try_recv();
      if (bell.is_closed()) {
        lost(OutageKind::Lost, "read error");
        co_return After::Reconnect;
      }
      // A quiet connection is never dropped: when the limit runs out the loop only makes a pass.
      (void)limit.try_tick();
      if (commands_open_) {
        co_await rt::any_ready(shutdown_.ready(), commands_.ready(), bell.ready(), limit.ready());
      } else {
        co_await rt::any_ready(shutdown_.ready(), bell.ready(), limit.ready());
      }
    }
  }

  template <class Ws>
  Task<void> handle(Ws& ws, const ControlCommand& command) {
    switch (command.kind) {
      case ControlCommand::Kind::SetDepth:
        const std::string text = set_depth_text(command.depth, symbol_);
        if (auto ec = co_await send_text(ws, text)) {
          if (!writes_of(ws).stopped()) log_->warn("L2 WS: failed to send set_depth: {}", ec.message());
        } else {
          log_->debug("L2 WS: sent set_depth {} for {}", command.depth, symbol_);
        }
        break;
    }
  }

  // False when a receiver of the updates is gone. `data` must outlive the task.
  Task<bool> handle_record(const beast::flat_buffer& data, std::uint64_t& last_seen) {
    const auto bytes = data.data();
    return quillon::handle_record(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        RecordFeed{last_seen, outage_, shutdown_, senders_, &rows_},
        RecordWords{*log_, "L2", "Failed to decode msgpack L2 message"});
  }

  template <class Ws>
  Task<void> handle_text(Ws& ws, const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) co_return;
    const auto type = json.is_object() ? json.find("type") : json.end();
    if (json.is_object() && type != json.end() && type->is_string()) {
      if (*type == "Ping") {
        co_await send_text(ws, kPongText);
        co_return;
      }
      if (*type == "Status") {
        log_->debug("L2 WS status message: {}", text);
        co_return;
      }
    }
    log_->debug("L2 WS unknown text message: {}", text);
  }

  std::string symbol_;
  std::string url_;
  rt::WatchReceiver<bool> shutdown_;
  FeedSenders senders_;
  rt::Receiver<ControlCommand> commands_;
  bool luld_;
  // Once every command sender is gone the channel stays closed, across reconnects too.
  bool commands_open_ = true;
  // Shared with connection attempts still running after the task has gone.
  std::shared_ptr<ssl::context> tls_;
  std::shared_ptr<spdlog::logger> log_;
  RelayOutage outage_;
  // Across the task's connections: a new connection's first snapshot replaces the rows of those
  // before it.
  StoredRows rows_;
  std::optional<std::pair<OutageKind, std::string>> failure_;
  WsClientTimings timings_;
};

Task<void> run_client(std::unique_ptr<Client> client) { co_await client->run(); }

}  // namespace

WsClientTimings detail::timings() { return current_timings.get(); }

WsClientTimings detail::replace_timings(WsClientTimings t) { return current_timings.replace(t); }

rt::JoinHandle subscribe(rt::Executor executor, std::string symbol, std::string relay_url,
                         rt::WatchReceiver<bool> shutdown, FeedSenders senders,
                         rt::Receiver<ControlCommand> commands, bool luld_enabled) {
  auto client = std::make_unique<Client>(std::move(symbol), std::move(relay_url), std::move(shutdown),
                                         std::move(senders), std::move(commands), luld_enabled);
  return rt::spawn(std::move(executor), run_client(std::move(client)));
}

}  // namespace quillon::ws_client
