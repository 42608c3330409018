/*
 * Offers free functions over one shared registry, so callers need not check whether it exists:
 * without it they do nothing. CreateThreadManager must run before the calls have an effect, and
 * DeleteThreadManager ends that. The two Stats functions leave the shared registry alone and load
 * a saved file into a temporary one.
 */
#include "threadreg/thread_manager.h"

#include "foundation/resources.h"

namespace nurak {

ThreadManager* g_thread_manager = nullptr;

void CreateThreadManager() {
  if (g_thread_manager == nullptr) g_thread_manager = new ThreadManager();
}

void DeleteThreadManager() {
  delete g_thread_manager;
  // Later calls then see null and do nothing, and a new registry can be created.
  g_thread_manager = nullptr;
}

void ExportThreads() {
  if (g_thread_manager != nullptr) g_thread_manager->Export();
}

void PushThreadState(int code) {
  if (g_thread_manager != nullptr) g_thread_manager->PushState(code);
}

void PopThreadState(int code) {
  if (g_thread_manager != nullptr) g_thread_manager->PopState(code);
}

void BeginSessionThread(const char* address, const char* name) {
  if (g_thread_manager == nullptr) return;
  // Null becomes "" because a string_view cannot be built from a null pointer.
  g_thread_manager->PushState(THREAD_CONNECTED)->SetClient(address ? address : "", name ? name : "");
}

void EndSessionThread() {
  if (g_thread_manager != nullptr) g_thread_manager->RemoveCurrentThread();
}

void SetThreadFile(const char* name, std::int64_t total) {
  if (g_thread_manager == nullptr) return;
  g_thread_manager->SetFileName(name ? name : "");
  g_thread_manager->SetFileSizeTotal(total);
}

void SetThreadFileDone(std::int64_t done) {
  if (g_thread_manager != nullptr) g_thread_manager->SetFileSizeDone(done);
}

void ThreadPausePoint() {
  if (g_thread_manager != nullptr) g_thread_manager->CheckPause();
}

namespace {

std::string DefaultPath(const std::string& path) {
  if (!path.empty()) return path;
  return g_resources != nullptr ? g_resources->threads : std::string();
}

}  // namespace

std::string StatsText(const std::string& path) {
  ThreadManager reader;
  if (!reader.Import(DefaultPath(path))) return {};
  return reader.PrintAll();
}

std::string StatsTodoText(const std::string& path) {
  ThreadManager reader;
  // The result is ignored: a failed read leaves the reader without nodes, and that is what gets
  // formatted.
  reader.Import(DefaultPath(path));
  return FormatBytesToDo(reader.GetBytesToDo());
}

}  // namespace nurak
