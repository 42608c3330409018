#include "net/socket_error.h"

#include <cstring>

#include "foundation/mutex_table.h"

namespace nurak {

// One hold of mutex_exception, shared by every SocketError of the thread
// that took it.  Release is idempotent so End() and destruction compose.
class SocketError::Hold {
 public:
  Hold() {
    if (g_mutexes != nullptr && MutexLock(&g_mutexes->mutex_exception) == 0)
      mutex_ = &g_mutexes->mutex_exception;
  }
  ~Hold() { Release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  void Release() {
    if (mutex_ != nullptr) {
      pthread_mutex_t* m = mutex_;
      mutex_ = nullptr;
      MutexUnlock(m);
    }
  }
  bool held() const { return mutex_ != nullptr; }

 private:
  pthread_mutex_t* mutex_ = nullptr;
};

namespace {
// The hold of the calling thread's exceptions in flight, if any.
thread_local std::weak_ptr<void> t_current_hold;
}  // namespace

SocketError::SocketError(const char* text, int code) : code_(code) {
  const char* src = text != nullptr ? text : "";
  std::size_t n = std::strlen(src);
  if (n > sizeof text_ - 1) n = sizeof text_ - 1;
  std::memcpy(text_, src, n);
  text_[n] = '\0';

  std::shared_ptr<Hold> current = std::static_pointer_cast<Hold>(t_current_hold.lock());
  if (current && current->held()) {
    hold_ = std::move(current);
  } else {
    hold_ = std::make_shared<Hold>();
    t_current_hold = hold_;
  }
}

void SocketError::End() {
  if (hold_) hold_->Release();
  hold_.reset();
}

bool SocketError::InFlightInThisThread() {
  std::shared_ptr<Hold> current = std::static_pointer_cast<Hold>(t_current_hold.lock());
  return current && current->held();
}

}  // namespace nurak
