#include "clips/clip_progress.hpp"

#include "runtime/observers.hpp"

namespace vorn {
namespace {

ObserverList<ClipProgress>& observers() {
  static auto* const all = new ObserverList<ClipProgress>();  // used by downloads until the process ends
  return *all;
}

}  // namespace

void observe_clip_progress(ClipObserver observer) { observers().add(std::move(observer)); }

void report_clip_progress(const ClipProgress& progress) { observers().notify(progress); }

}  // namespace vorn
