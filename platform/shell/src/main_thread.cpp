// The one hop onto the main thread (a queue drained from an idle source) and the main loop, which
// runs until the last window has closed and then answers whatever was still queued.
#include "core.hpp"

namespace shell {

bool Core::post(std::function<void()> fn) {
  std::lock_guard lock(queue_mutex_);
  if (ended_) return false;
  queue_.push_back(std::move(fn));
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    // The source holds the core alive, so a drain never outlives what it runs against.
    auto keep = std::make_unique<std::shared_ptr<Core>>(shared_from_this());
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &Core::on_drain, keep.release(),
                    [](gpointer p) { delete static_cast<std::shared_ptr<Core>*>(p); });
  }
  return true;
}

gboolean Core::on_drain(gpointer data) {
  auto& self = *static_cast<std::shared_ptr<Core>*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->queue_mutex_);
    batch.swap(self->queue_);
    self->drain_scheduled_ = false;
  }
  for (auto& fn : batch) {
    try {
      fn();
    } catch (const std::exception& e) {
      logger()->error("main-thread task failed: {}", e.what());
    }
  }
  return G_SOURCE_REMOVE;
}

int Core::run() {
  for (const auto& wc : config_.windows) create_window(wc);
  if (setup_) {
    App app(shared_from_this());
    try {
      setup_(app);
    } catch (const std::exception& e) {
      logger()->error("setup failed: {}", e.what());
    }
  }
  if (!windows_.empty()) gtk_main();

  std::deque<std::function<void()>> rest;
  {
    std::lock_guard lock(queue_mutex_);
    ended_ = true;
    rest.swap(queue_);
  }
  // No page is left to make room: emitters that wait for it hear so rather than wait forever.
  run_admitted(page_.stop(), false);
  // Whatever was posted before the end still runs, so that every window operation gets its
  // answer (the windows are gone by now).
  for (auto& fn : rest) fn();
  return 0;
}

}  // namespace shell
