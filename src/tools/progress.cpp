#include "tools/progress.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace vorn {
namespace {

struct Observers {
  std::mutex mutex;
  std::vector<ToolsObserver> list;
};

Observers& observers() {
  static Observers* const all = new Observers();  // used by passes until the process ends
  return *all;
}

}  // namespace

void observe_tools_progress(ToolsObserver observer) {
  auto& all = observers();
  std::lock_guard lock(all.mutex);
  all.list.push_back(std::move(observer));
}

void report_tools_progress(const ToolsProgress& progress) {
  auto& all = observers();
  std::lock_guard lock(all.mutex);
  for (const auto& observer : all.list) observer(progress);
}

}  // namespace vorn
