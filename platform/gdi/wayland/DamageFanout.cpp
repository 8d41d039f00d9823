/*
 * Gives each tracker a log of its own and writes every reported change to all live logs. The
 * fanout holds the logs weakly and the trackers hold the core weakly, so either side can go first.
 * One mutex in the core guards the logs and the ended flag. After an unknown change a log records
 * nothing until its tracker has answered false once.
 */
#include "platform/gdi/wayland/DamageFanout.h"

namespace winlayer::wayland {

class CDamageFanout::CTracker final : public ScreenDamage {
 public:
  CTracker(std::weak_ptr<Core> core, std::shared_ptr<Log> log) : m_core(std::move(core)), m_log(std::move(log)) {}
  bool Take(std::vector<RECT>& out) override {
    out.clear();
    auto core = m_core.lock();
    if (!core) return false;
    std::lock_guard<std::mutex> guard(core->mutex);
    if (core->ended) return false;
    if (m_log->unknown) {
      m_log->unknown = false;
      m_log->rects.clear();
      return false;
    }
    // The swap leaves the log the caller's emptied vector, so its memory is reused.
    out.swap(m_log->rects);
    return true;
  }

 private:
  std::weak_ptr<Core> m_core;
  std::shared_ptr<Log> m_log;
};

std::unique_ptr<ScreenDamage> CDamageFanout::Track() {
  auto log = std::make_shared<Log>();
  std::lock_guard<std::mutex> guard(m_core->mutex);
  m_core->logs.push_back(log);
  return std::make_unique<CTracker>(m_core, std::move(log));
}

namespace {

// Calls f on every live log, dropping those whose tracker is gone.
template <typename Logs, typename F>
void ForEachLog(Logs& logs, F f) {
  for (auto it = logs.begin(); it != logs.end();) {
    if (auto log = it->lock()) {
      f(*log);
      ++it;
    } else {
      it = logs.erase(it);
    }
  }
}

}  // namespace

void CDamageFanout::Add(const std::vector<RECT>& rects) {
  std::lock_guard<std::mutex> guard(m_core->mutex);
  ForEachLog(m_core->logs, [&](Log& log) {
    if (!log.unknown) log.rects.insert(log.rects.end(), rects.begin(), rects.end());
  });
}

void CDamageFanout::Unknown() {
  std::lock_guard<std::mutex> guard(m_core->mutex);
  ForEachLog(m_core->logs, [](Log& log) {
    log.unknown = true;
    log.rects.clear();
  });
}

void CDamageFanout::End() {
  std::lock_guard<std::mutex> guard(m_core->mutex);
  // Never reset, so a tracker made after this answers false too.
  m_core->ended = true;
}

}  // namespace winlayer::wayland
