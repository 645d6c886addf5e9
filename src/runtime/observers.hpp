// Observers of one kind of event: added from any thread at any time, told
// in turn, in the order they were added, under one lock. Observers must be
// quick, since whoever reports waits for them all.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vorn {

template <class Event>
class ObserverList {
 public:
  using Observer = std::function<void(const Event&)>;

  void add(Observer observer) {
    std::lock_guard lock(mutex_);
    observers_.push_back(std::move(observer));
  }

  void notify(const Event& event) {
    std::lock_guard lock(mutex_);
    for (const auto& observer : observers_) observer(event);
  }

 private:
  std::mutex mutex_;
  std::vector<Observer> observers_;
};

}  // namespace vorn
