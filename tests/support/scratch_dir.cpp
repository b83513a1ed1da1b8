#include "scratch_dir.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include "support/system.hpp"

namespace telvane::testing {

namespace {

// The folders alive in this process. A death test's child ends with exit()
// inside the statement it runs, past the destructors of the test's locals:
// the folders it made go at exit instead. Only the process that made a
// folder removes it, so a forked child never takes its parent's.
struct LiveFolders {
  std::mutex mutex;
  std::set<std::string> paths;
  long owner = current_process();
};

LiveFolders& live() {
  static LiveFolders* folders = [] {
    auto* made = new LiveFolders;  // outlives every static destructor
    std::atexit([] {
      LiveFolders& f = live();
      if (f.owner != current_process()) return;
      std::error_code ignored;
      for (const std::string& path : f.paths) std::filesystem::remove_all(path, ignored);
    });
    return made;
  }();
  return *folders;
}

}  // namespace

ScratchDir::ScratchDir() {
  path_ = make_private_folder(std::filesystem::temp_directory_path() / "telvane-test-");
  LiveFolders& folders = live();
  const std::lock_guard lock{folders.mutex};
  if (folders.owner != current_process()) {
    folders.owner = current_process();
    folders.paths.clear();
  }
  folders.paths.insert(path_);
}

ScratchDir::~ScratchDir() {
  LiveFolders& folders = live();
  {
    const std::lock_guard lock{folders.mutex};
    if (folders.owner == current_process()) folders.paths.erase(path_);
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace telvane::testing
