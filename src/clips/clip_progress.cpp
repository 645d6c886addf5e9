#include "clips/clip_progress.hpp"

#include <mutex>
#include <vector>

namespace vorn {
namespace {

struct Observers {
  std::mutex mutex;
  std::vector<ClipObserver> list;
};

Observers& observers() {
  static Observers* const all = new Observers();  // used by downloads until the process ends
  return *all;
}

}  // namespace

void observe_clip_progress(ClipObserver observer) {
  auto& all = observers();
  std::lock_guard lock(all.mutex);
  all.list.push_back(std::move(observer));
}

void report_clip_progress(const ClipProgress& progress) {
  auto& all = observers();
  std::lock_guard lock(all.mutex);
  for (const auto& observer : all.list) observer(progress);
}

}  // namespace vorn
