#include "threadreg/thread_manager.h"

namespace nurak {

// The stub keeps no state; it is counted like the real registry so that
// the "objects" report reads the same in both builds.
SilentThreadManager::SilentThreadManager(std::string) { ++thread_manager_count; }

SilentThreadManager::~SilentThreadManager() { --thread_manager_count; }

}  // namespace nurak
