#pragma once
// The one record of shared application state. Every field has its own asynchronous mutex: a user
// locks exactly the field it needs. There is no lock over the whole record.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "payloads.hpp"
#include "quillon/book.hpp"
#include "quillon/metrics.hpp"
#include "rt/mutex.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace quillon_gui {

// The connection settings in force. connect_inner works on a copy taken once per connect, so a
// change affects the next connect only.
struct AppSettings {
  std::string remote;
  std::optional<std::string> api_key;
  std::string protocol;
  std::string quic_url;
  std::string tunnel_quic_url;
  std::string tunnel_ibkr_host;

  bool operator==(const AppSettings&) const = default;
};

// true = stop. A receiver that sees the sender gone stops too.
using ShutdownSender = rt::WatchSender<bool>;
using ShutdownReceiver = rt::WatchReceiver<bool>;

struct AppState {
  AppState(rt::Executor runtime, AppSettings start_settings, std::uint64_t start_depth, std::int32_t broker_rows,
           bool start_luld_enabled)
      : ibkr_rows(broker_rows),
        depth(start_depth),
        luld_enabled(start_luld_enabled),
        settings(std::move(start_settings)),
        executor(std::move(runtime)) {}

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  rt::Mutex<quillon::L2Book> book{quillon::L2Book("")};
  rt::Mutex<quillon::MetricsTracker> metrics;
  rt::Mutex<bool> connected{false};
  rt::Mutex<std::optional<std::string>> symbol;
  rt::Mutex<std::optional<CompanyInfoPayload>> company_info;
  rt::Mutex<std::int32_t> ibkr_rows;
  rt::Mutex<std::uint64_t> depth;
  rt::Mutex<std::optional<ShutdownSender>> shutdown_tx;
  rt::Mutex<std::optional<rt::JoinHandle>> depth_task;
  rt::Mutex<std::optional<rt::JoinHandle>> trades_task;
  rt::Mutex<std::optional<rt::JoinHandle>> rtvolume_task;
  rt::Mutex<std::optional<rt::JoinHandle>> info_task;
  rt::Mutex<std::optional<rt::JoinHandle>> status_task;
  rt::Mutex<double> total_volume{0.0};
  rt::Mutex<double> vwap{0.0};
  // Serialises whole connect sequences (and makes "disconnect" wait for one under way). Holds the
  // ticket of the newest sequence that has run under it.
  rt::Mutex<std::uint64_t> connect_lock{0};
  rt::Mutex<bool> stats_visible{true};
  rt::Mutex<bool> always_on_top{false};
  rt::Mutex<bool> luld_enabled;
  rt::Mutex<std::optional<ShutdownSender>> luld_shutdown_tx;
  rt::Mutex<std::optional<rt::JoinHandle>> luld_task;
  rt::Mutex<AppSettings> settings;
  // Held by "set_depth" and "save_settings" over their whole change of the settings (in memory, in
  // the keyring and in the file), so that neither loses the other's change. Taken before the
  // field locks it covers and never while holding one.
  rt::Mutex<std::monostate> settings_file;
  // Raised by "set_depth", swapped back by the depth pump at every tick: no lock.
  std::atomic<bool> depth_changed{false};
  // Every connect sequence and every "disconnect" takes a ticket, in the order they start, before
  // it waits for the connect lock, and raises the mark to it: a connect whose ticket is below the
  // mark was overtaken by a newer request and ends at once, quietly. No lock: read and raised on
  // their own (see begin_sequence).
  std::atomic<std::uint64_t> tickets_issued{0};
  std::atomic<std::uint64_t> connects_stopped_below{0};
  // The newest connect or disconnect asked for: a reconnect after a change of the settings or the
  // LULD switch follows it, never the session it happens to find in place, which a connect still
  // queued is about to replace. Written with the ticket under the one plain mutex (held for a
  // copy, never across a wait), so the newest ticket's request is the one kept.
  struct SessionRequest {
    std::uint64_t ticket = 0;           // 0: nothing asked for yet
    std::optional<std::string> symbol;  // absent: a disconnect
  };
  std::mutex request_mutex;
  SessionRequest newest_request;

  // The runtime every session task is spawned on. Fixed for the state's life, so it needs no lock.
  const rt::Executor executor;
};

}  // namespace quillon_gui
