// The owner of a process-wide plugin that is replaced while sessions use it.
//
// Users take the plugin and hold it for as long as they use it (one
// directive exchange, one object's send, a whole listing, a whole restore):
//
//   std::shared_ptr<DatabasePlugin> plugin = owner.Get();
//   if (plugin) answer = plugin->ExecuteCommand(directive);
//
// Replace hides the current plugin from later Get calls at once, waits
// until every holder has let it go, deletes it (a DatabasePlugin stops its
// outside program) and only then publishes the new one.  So a directive in
// flight is never cut by a replacement, the deleted plugin is never used,
// and two plugin objects never drive the same outside program at once.
// Between the hiding and the publication Get answers none, as it does while
// no plugin is loaded.
//
// Thread-safe.  The owner must outlive every plugin it hands out (the
// process-wide owners are never destroyed).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace nurak {

template <typename T>
class PluginOwner {
 public:
  PluginOwner() = default;
  PluginOwner(const PluginOwner&) = delete;
  PluginOwner& operator=(const PluginOwner&) = delete;

  // The current plugin, or none.  Hold the result while using the plugin,
  // and no longer: a replacement waits for it.
  std::shared_ptr<T> Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }

  // Makes plugin (none: no plugin) the current one; the plugin it replaces
  // is deleted here, once its last holder has let it go.  waiting, when
  // given, runs once if that takes more than a second (for a log line).
  // REQUIRES: the calling thread holds no plugin of this owner.
  void Replace(std::unique_ptr<T> plugin, void (*waiting)() = nullptr) {
    std::lock_guard<std::mutex> one_at_a_time(replacing_);
    std::unique_ptr<T> old = Retire(waiting, std::nullopt);
    old.reset();
    if (!closed_) Publish(std::move(plugin));
  }

  // Shutdown: hides the current plugin and deletes it once its holders have
  // let it go, waiting at most `limit` (also for a replacement under way).
  // False when a holder still had it then: the plugin is left to that
  // holder and never deleted (the process is ending).  Later replacements
  // publish nothing.
  bool RemoveWithin(std::chrono::milliseconds limit) {
    // Tried in steps: ThreadSanitizer does not see the lock that a
    // std::timed_mutex takes with a time limit.
    std::unique_lock<std::mutex> one_at_a_time(replacing_, std::try_to_lock);
    for (auto end = std::chrono::steady_clock::now() + limit; !one_at_a_time.owns_lock();) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      one_at_a_time.try_lock();
    }
    closed_ = true;
    bool held = false;
    std::unique_ptr<T> old = Retire(nullptr, limit, &held);
    return !held;
  }

 private:
  // The current plugin is taken out; returns it once no holder has it, or
  // none (with *held set) when the limit passed first.
  // limit none: no limit.
  std::unique_ptr<T> Retire(void (*waiting)(), std::optional<std::chrono::milliseconds> limit,
                            bool* held = nullptr) {
    std::shared_ptr<T> old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old = std::move(current_);
      current_.reset();
    }
    if (!old) return nullptr;
    T* raw = old.get();
    old.reset();  // the owner's own share: the deleter runs at the last one
    std::unique_lock<std::mutex> lock(mutex_);
    auto released = [&] { return std::find(let_go_.begin(), let_go_.end(), raw) != let_go_.end(); };
    std::chrono::milliseconds first(1000);
    if (limit && *limit < first) first = *limit;
    if (!released_.wait_for(lock, first, released)) {
      if (waiting != nullptr) {
        lock.unlock();
        waiting();
        lock.lock();
      }
      if (!limit) {
        released_.wait(lock, released);
      } else if (!released_.wait_for(lock, *limit - first, released)) {
        if (held != nullptr) *held = true;
        abandoned_.push_back(raw);
        return nullptr;
      }
    }
    let_go_.erase(std::find(let_go_.begin(), let_go_.end(), raw));
    return std::unique_ptr<T>(raw);
  }

  void Publish(std::unique_ptr<T> plugin) {
    if (!plugin) return;
    // The deleter does not delete: it hands the plugin back to the thread
    // that retires it, so that the deletion (which may stop a program and
    // wait for it) runs there, in order, and not in whichever session let
    // go last.
    std::shared_ptr<T> shared(plugin.release(), [this](T* p) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto left = std::find(abandoned_.begin(), abandoned_.end(), p);
      if (left != abandoned_.end()) {
        abandoned_.erase(left);  // its retirer gave up waiting: the process is ending
        return;
      }
      let_go_.push_back(p);
      released_.notify_all();
    });
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = std::move(shared);
  }

  // One replacement at a time, from retirement to publication.
  std::mutex replacing_;
  bool closed_ = false;  // under replacing_: removed for good
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::shared_ptr<T> current_;
  std::vector<T*> let_go_;     // retired plugins whose last holder has gone
  std::vector<T*> abandoned_;  // retired plugins their retirer stopped waiting for
};

}  // namespace nurak
