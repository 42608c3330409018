#include "config_worker.h"

#include <ws2tcpip.h>

#include "dialog.h"
#include "lanvik_core.h"

namespace lanvik::win {

namespace {

// Waits are cut into slices so that a cancelled run notices within this time.
constexpr int kSliceMs = 100;
constexpr int kResendMs = 10000;
// Pause after a failed send before the next one.
constexpr int kSendRetryMs = 1000;
// Longest wait for the previous run's thread to let go of the port.
constexpr DWORD kPreviousRunWaitMs = 15000;

class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET Get() const { return s_; }
  bool Valid() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_;
};

// An address on the configuration port; `address` in host order.
sockaddr_in Ipv4(u_long address) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = htonl(address);
  out.sin_port = htons(kConfigPort);
  return out;
}

struct WinsockSession {
  ~WinsockSession() { WSACleanup(); }
};

enum class Wait { Ready, Timeout, Cancelled };

// Waits until `s` is readable (or has a connection to accept), for at most
// `total_ms`, giving up as soon as the run is no longer the current one.
Wait WaitReadable(const WorkerJob& job, SOCKET s, int total_ms) {
  for (int waited = 0; waited < total_ms; waited += kSliceMs) {
    if (!job.control->IsCurrent(job.run)) return Wait::Cancelled;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    int slice = total_ms - waited < kSliceMs ? total_ms - waited : kSliceMs;
    timeval timeout{0, slice * 1000};
    int ready = select(0, &readable, nullptr, nullptr, &timeout);
    if (ready > 0) return Wait::Ready;
    if (ready == SOCKET_ERROR) Sleep(static_cast<DWORD>(slice));
  }
  return job.control->IsCurrent(job.run) ? Wait::Timeout : Wait::Cancelled;
}

// Sleeps for `total_ms`; false as soon as the run is no longer the current one.
bool Pause(const WorkerJob& job, int total_ms) {
  for (int waited = 0; waited < total_ms; waited += kSliceMs) {
    if (!job.control->IsCurrent(job.run)) return false;
    Sleep(kSliceMs);
  }
  return job.control->IsCurrent(job.run);
}

void Post(const WorkerJob& job, int code) {
  if (job.control->IsCurrent(job.run)) PostMessageW(job.dialog, WM_CONFIG_RESULT, code, job.run);
}

// How a run ended: a message to show (caption and text) and/or a result code
// to post. Both are given only after the sockets are closed, so that a run
// whose message is still on screen never holds the port.
struct Outcome {
  const wchar_t* caption = nullptr;
  std::wstring text;
  int code = 0;  // 0: nothing to post
};

Outcome Failure(std::wstring text) { return Outcome{L"Tebrin", std::move(text), 0}; }

struct Answer {
  bool cancelled = false;
  bool failed = false;
  std::string text;
};

// Reads the appliance's word over as many receives as it takes: until the
// peer closes, the buffer is full, or the peer goes quiet (see
// AnswerAssembler).
Answer ReadAnswer(const WorkerJob& job, SOCKET connection) {
  Answer answer;
  AnswerAssembler assembler;
  char buffer[kMaxAnswer + 1];
  while (!assembler.Full()) {
    Wait wait = WaitReadable(job, connection, assembler.QuietLimitMs());
    if (wait == Wait::Cancelled) {
      answer.cancelled = true;
      return answer;
    }
    if (wait == Wait::Timeout) break;
    int received = recv(connection, buffer, static_cast<int>(sizeof buffer) - 1, 0);
    if (received == 0) break;
    if (received == SOCKET_ERROR) {
      // What arrived before a reset is still the appliance's answer.
      answer.failed = assembler.Text().empty();
      break;
    }
    assembler.Add(buffer, static_cast<std::size_t>(received));
  }
  answer.text = assembler.Text();
  return answer;
}

Outcome RunExchange(const WorkerJob& job) {
  if (!job.control->IsCurrent(job.run)) return {};
  WSADATA data;
  int started = WSAStartup(MAKEWORD(2, 2), &data);
  if (started != 0) {
    std::string line = "WSAStartup failed: " + Narrow(SystemErrorText(static_cast<DWORD>(started)), CP_UTF8) + "\n";
    OutputDebugStringA(line.c_str());
    return Outcome{nullptr, {}, kResultWsaStartup};
  }
  WinsockSession session;

  Socket udp(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  Socket tcp(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!udp.Valid() || !tcp.Valid()) {
    return Failure(L"Pas pu creer sockets");
  }
  BOOL yes = TRUE;
  if (setsockopt(udp.Get(), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&yes), sizeof yes) != 0) {
    return Failure(SystemErrorText(static_cast<DWORD>(WSAGetLastError())));
  }
  if (setsockopt(tcp.Get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes) != 0) {
    return Failure(L"Pas pu reuseaddress");
  }
  sockaddr_in local = Ipv4(INADDR_ANY);
  if (bind(tcp.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return Failure(L"Pas pu bind");
  }
  if (listen(tcp.Get(), SOMAXCONN) != 0) {
    return Failure(L"Pas pu listen");
  }

  sockaddr_in broadcast = Ipv4(INADDR_BROADCAST);
  while (job.control->IsCurrent(job.run)) {
    int sent = sendto(udp.Get(), job.request.data(), static_cast<int>(job.request.size()), 0,
                      reinterpret_cast<const sockaddr*>(&broadcast), sizeof broadcast);
    if (sent == SOCKET_ERROR) {
      // Without a pause a failing send would spin until the time-out.
      if (!Pause(job, kSendRetryMs)) break;
      continue;
    }
    Wait wait = WaitReadable(job, tcp.Get(), kResendMs);
    if (wait == Wait::Cancelled) break;
    if (wait == Wait::Timeout) continue;
    Socket connection(accept(tcp.Get(), nullptr, nullptr));
    if (!connection.Valid()) continue;
    Answer answer = ReadAnswer(job, connection.Get());
    if (answer.cancelled) break;
    if (answer.failed) return Outcome{L"NURAK", L"connection reset", kResultUnknown};
    return Outcome{nullptr, {}, AnswerCode(answer.text)};
  }
  return {};
}

DWORD WINAPI ConfigWorker(void* parameter) {
  std::unique_ptr<WorkerJob> job(static_cast<WorkerJob*>(parameter));
  if (job->previous != nullptr) {
    WaitForSingleObject(job->previous, kPreviousRunWaitMs);
    CloseHandle(job->previous);
    job->previous = nullptr;
  }
  Outcome outcome = RunExchange(*job);
  // A stale run stays silent.
  if (outcome.caption != nullptr && job->control->IsCurrent(job->run))
    ShowFormattedMessage(nullptr, outcome.caption, MB_OK | MB_ICONERROR | MB_SETFOREGROUND, L"%ls",
                         outcome.text.c_str());
  if (outcome.code != 0) Post(*job, outcome.code);
  PostMessageW(job->dialog, WM_CONFIG_DONE, job->run, 0);
  return 0;
}

}  // namespace

HANDLE StartConfigWorker(std::unique_ptr<WorkerJob> job) {
  HANDLE thread = CreateThread(nullptr, 0, &ConfigWorker, job.get(), 0, nullptr);
  if (thread != nullptr) job.release();
  return thread;
}

}  // namespace lanvik::win
