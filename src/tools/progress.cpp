#include "tools/progress.hpp"

#include "runtime/observers.hpp"

namespace vorn {
namespace {

ObserverList<ToolsProgress>& observers() {
  static auto* const all = new ObserverList<ToolsProgress>();  // used by passes until the process ends
  return *all;
}

}  // namespace

void observe_tools_progress(ToolsObserver observer) { observers().add(std::move(observer)); }

void report_tools_progress(const ToolsProgress& progress) { observers().notify(progress); }

}  // namespace vorn
