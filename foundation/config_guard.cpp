#include "foundation/config_guard.h"

#include <mutex>

#include "foundation/log.h"

namespace nurak {

namespace {

// Guards the pointer only: readers copy it, a writer swaps it.
std::mutex g_view_mutex;
ConfigSnapshot g_current;

// One writer at a time, from its copy to its publication.
std::mutex g_writer_mutex;

// Set while this thread runs a transaction's change, to refuse a nested one
// (which would wait for itself).
thread_local bool t_in_transaction = false;

void Publish(ConfigSnapshot next) {
  ConfigSnapshot old;
  {
    std::lock_guard<std::mutex> lock(g_view_mutex);
    old = std::move(g_current);
    g_current = std::move(next);
  }
  // The old snapshot is released here, outside the pointer's lock (its
  // last holder may be a reader that releases it later).
}

}  // namespace

ConfigSnapshot ConfigView() {
  std::lock_guard<std::mutex> lock(g_view_mutex);
  return g_current;
}

void InstallConfig(std::unique_ptr<Config> config) {
  std::lock_guard<std::mutex> writer(g_writer_mutex);
  Publish(ConfigSnapshot(std::move(config)));
}

bool RunConfigTransaction(const std::function<bool(Config&)>& change, bool rewrite) {
  if (t_in_transaction) {
    LogError("RunConfigTransaction: a configuration change inside another one is refused");
    return false;
  }
  std::lock_guard<std::mutex> writer(g_writer_mutex);
  ConfigSnapshot base = ConfigView();
  if (!base) return false;
  // The copy keeps the process-wide application name: a transaction is no
  // new configuration, only a changed one.
  auto next = std::make_shared<Config>(*base, Config::KeepAppName{});
  t_in_transaction = true;
  bool keep = false;
  try {
    keep = change(*next);
  } catch (...) {
    t_in_transaction = false;
    throw;
  }
  t_in_transaction = false;
  if (!keep) return false;
  if (rewrite && !next->WriteConfig()) return false;
  Publish(std::move(next));
  return true;
}

}  // namespace nurak
