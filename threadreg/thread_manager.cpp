#include "threadreg/thread_manager.h"

#include "foundation/resources.h"

ThreadManager* g_thread_manager = nullptr;

void CreateThreadManager() {
  if (g_thread_manager == nullptr) g_thread_manager = new ThreadManager();
}

void DeleteThreadManager() {
  delete g_thread_manager;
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
  reader.Import(DefaultPath(path));
  return FormatBytesToDo(reader.GetBytesToDo());
}
