// The process-wide configuration behind one guard.
//
// The configuration is shared by every thread: the session threads read it
// and change it through the configuration words, the identification
// rebuilds its backup sets, the scheduler and the connections read names,
// ports and time-outs.  It is held as an immutable snapshot:
//
//   Readers take the current snapshot and read it as long as they like:
//
//     ConfigSnapshot cfg = ConfigView();
//     if (cfg && cfg->licence != "null") Open(cfg->server, cfg->server_port);
//
//   The snapshot never changes under its reader (it is const and shared),
//   and it stays alive for as long as the reader holds it, even after a
//   writer has published a newer one.  Taking a snapshot costs a short
//   lock around a pointer copy; it never waits for a writer's file work.
//   Take one snapshot per step that needs a consistent view (a whole
//   listing, a connection's settings) and do not keep it across steps that
//   should see changes made meanwhile.
//
//   Writers run a transaction on a private copy of the current
//   configuration, one writer at a time:
//
//     bool ok = UpdateConfig([&](Config& c) { c.name = name; });
//     // ok: conf/config holds the new name and every later ConfigView()
//     // sees it; !ok: neither the file nor the memory changed.
//
//   UpdateConfig rewrites conf/config from the changed copy
//   (Config::WriteConfig) and publishes the copy only when the new file is
//   in place, so memory always holds what the file holds.  ChangeConfig
//   publishes the changed copy without a rewrite of its own: for the fields
//   that the file does not carry (network, rate, mail, quotas, routes
//   cleared), for a reload from the file (Config::ReadConfig, which may
//   itself rewrite a recovered file), and for the operations that write the
//   file themselves (Config::AddRoute).
//
//   The change may return bool: false abandons the transaction (nothing is
//   written or published).  A change returning void always goes on.
//
// REQUIRES (writers): the change neither waits on the network nor starts
// another transaction (a nested UpdateConfig/ChangeConfig on the same thread
// is refused with a log line and returns false); it holds the writer lock,
// which comes before mutex_config (taken by Config::WriteConfig).  Do the
// slow part first (ask the appliance), then apply its result in one
// transaction.
//
// Nothing else may hold a pointer into the published configuration beyond
// its snapshot: a record (a Client) is read through the snapshot that holds
// it, or copied out.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "foundation/config.h"

namespace nurak {

using ConfigSnapshot = std::shared_ptr<const Config>;

// The current configuration; null before start-up installs one and after
// shutdown removes it.  Thread-safe.
ConfigSnapshot ConfigView();

// Start-up, shutdown and tests: makes config the current configuration as
// it is (no file is written); null removes it.  Snapshots that readers
// still hold stay valid.
void InstallConfig(std::unique_ptr<Config> config);

// The transaction behind UpdateConfig and ChangeConfig: change runs on a
// copy of the current configuration; with rewrite the copy is then written
// to the file; the copy is published when change returned true and the
// rewrite (if any) succeeded.  False when nothing was published (no
// configuration installed, change refused, rewrite failed, nested call).
bool RunConfigTransaction(const std::function<bool(Config&)>& change, bool rewrite);

namespace config_guard_detail {
template <typename F>
std::function<bool(Config&)> AsBoolChange(F&& change) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, Config&>>) {
    return [&change](Config& c) {
      change(c);
      return true;
    };
  } else {
    return [&change](Config& c) { return static_cast<bool>(change(c)); };
  }
}
}  // namespace config_guard_detail

// Changes the configuration and rewrites conf/config as one step; true when
// both happened, false when neither did.
template <typename F>
bool UpdateConfig(F&& change) {
  return RunConfigTransaction(config_guard_detail::AsBoolChange(change), true);
}

// Changes the configuration in memory as one step (see the head of this
// file for when); true when the change was published.
template <typename F>
bool ChangeConfig(F&& change) {
  return RunConfigTransaction(config_guard_detail::AsBoolChange(change), false);
}

}  // namespace nurak
