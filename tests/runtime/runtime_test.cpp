#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "run_task.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/os_error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::run_task;

// Lets every other ready task of the runtime run first.
Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// The timer lives in the coroutine's frame, so destroying the suspended coroutine destroys the
// timer too. Sleeps of an hour in the tests therefore never have to run out.
Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  auto order = run_task(
      []() -> Task<std::vector<int>> {
        auto executor = co_await asio::this_coro::executor;
        // Plain ints and a bare vector need no locking here, because run_task gets a single worker
        // for this test. They are shared rather than local because the detached waiters hold on to
        // them independently of this frame.
        auto mutex = std::make_shared<AsyncMutex>();
        auto order = std::make_shared<std::vector<int>>();
        auto started = std::make_shared<int>(0);
        auto finished = std::make_shared<int>(0);
        auto held = co_await mutex->lock();
        constexpr int waiters = 6;
        for (int i = 0; i < waiters; ++i) {
          // The state goes in as parameters, not captures: a coroutine copies its parameters into
          // its frame, while captures would stay in the temporary lambda, which is gone after this
          // statement although the waiter is still suspended.
          spawn_detached(executor, [](auto mutex, auto order, auto started, auto finished, int i) -> Task<void> {
            ++*started;
            auto guard = co_await mutex->lock();
            order->push_back(i);
            co_await yield();  // hold it across a suspension
            ++*finished;
          }(mutex, order, started, finished, i));
          // On a single worker the waiter runs up to its suspension in lock()
          // before this task resumes, so each queues before the next starts.
          while (*started <= i) co_await yield();
        }
        // Assigning an empty guard releases the lock. It was held during the whole loop, so all
        // six waiters are queued by now; otherwise the first ones could have taken a free lock and
        // the order would show nothing.
        held = AsyncMutex::Guard();
        while (*finished < waiters) co_await yield();
        co_return *order;
      }(),
      1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncMutex, LetsInAtMostItsHoldersAcrossWorkerThreads) {
  for (std::size_t holders : {1, 2}) {
    auto most_inside = run_task(
        [](std::size_t holders) -> Task<int> {
          auto executor = co_await asio::this_coro::executor;
          auto mutex = std::make_shared<AsyncMutex>(holders);
          auto inside = std::make_shared<std::atomic<int>>(0);
          auto most = std::make_shared<std::atomic<int>>(0);
          auto done = std::make_shared<std::atomic<int>>(0);
          constexpr int tasks = 64;
          for (int i = 0; i < tasks; ++i) {
            spawn_detached(executor, [](auto mutex, auto inside, auto most, auto done) -> Task<void> {
              for (int round = 0; round < 20; ++round) {
                auto guard = co_await mutex->lock();
                // fetch_add returns the count before this task entered, so one is added to include
                // it.
                const int now = inside->fetch_add(1) + 1;
                // Raises the maximum without a lock. With now 2 and seen 1, the exchange stores 2;
                // if another task stored 2 first, the failed exchange reloads seen as 2 and the
                // loop ends.
                for (int seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {
                }
                // Holding the lock across suspensions gives the other tasks time to press against
                // it. Without that, rounds might pass with no overlap and the count for two
                // holders might never reach 2.
                co_await yield();
                co_await yield();
                // Must come before the guard goes at the end of the round, or the next holder
                // would be counted together with one that has already left.
                inside->fetch_sub(1);
              }
              ++*done;
            }(mutex, inside, most, done));
          }
          while (*done < tasks) co_await yield();
          co_return most->load();
        }(holders),
        4);
    // Equality checks both directions: more would mean that the limit was broken, fewer that a
    // permitted second holder never got in.
    EXPECT_EQ(most_inside, static_cast<int>(holders)) << holders << " holders";
  }
}

// A waiter abandoned by its time limit must neither keep the lock nor block
// the waiters behind it.
TEST(AsyncMutex, AbandonedWaiterLeavesTheQueue) {
  auto outcome = run_task([]() -> Task<std::string> {
    auto executor = co_await asio::this_coro::executor;
    auto mutex = std::make_shared<AsyncMutex>();
    auto held = co_await mutex->lock();
    // The lock is held by this very task, so the attempt can end only by its time limit, with an
    // empty result.
    auto abandoned = co_await with_timeout(mutex->lock(), 20ms);
    if (abandoned) co_return "the abandoned waiter got the lock while it was held";

    auto later_got_it = std::make_shared<std::atomic<bool>>(false);
    spawn_detached(executor, [](auto mutex, auto flag) -> Task<void> {
      auto guard = co_await mutex->lock();
      *flag = true;
    }(mutex, later_got_it));
    co_await yield();
    held = AsyncMutex::Guard();
    // Safety net only: the lock is expected at once.
    auto again = co_await with_timeout(mutex->lock(), 20s);
    if (!again) co_return "the lock was never released";
    co_return *later_got_it ? "ok" : "the waiter queued behind the abandoned one was skipped";
  }());
  EXPECT_EQ(outcome, "ok");
}

// Waiters that give up at random moments race with the hand-over of the
// lock; whichever wins, exclusion holds and the lock ends up free.
TEST(AsyncMutex, GivingUpRacesWithHandOver) {
  auto outcome = run_task(
      []() -> Task<std::string> {
        auto executor = co_await asio::this_coro::executor;
        auto mutex = std::make_shared<AsyncMutex>();
        auto inside = std::make_shared<std::atomic<int>>(0);
        auto overlaps = std::make_shared<std::atomic<int>>(0);
        auto done = std::make_shared<std::atomic<int>>(0);
        constexpr int tasks = 48;
        for (int i = 0; i < tasks; ++i) {
          spawn_detached(executor, [](auto mutex, auto inside, auto overlaps, auto done, int i) -> Task<void> {
            for (int round = 0; round < 30; ++round) {
              // Limits from 0 to 399 microseconds, spread by task and round but the same in each
              // run: task 40 in round 20 gets (280 + 260) % 400 = 140.
              auto patience = std::chrono::microseconds((i * 7 + round * 13) % 400);
              auto guard = co_await with_timeout(mutex->lock(), patience);
              // A round given up still counts as a round, so each task ends after 30 and the
              // polling below finishes.
              if (!guard) continue;
              if (inside->fetch_add(1) != 0) ++*overlaps;
              co_await yield();
              inside->fetch_sub(1);
            }
            ++*done;
          }(mutex, inside, overlaps, done, i));
        }
        while (*done < tasks) co_await yield();
        if (*overlaps) co_return "two tasks held the lock at once";
        // All tasks are done, so the lock must be free. Had it been handed to a waiter that was
        // just giving up, nobody would release it and this attempt would run into its limit.
        auto last = co_await with_timeout(mutex->lock(), 20s);  // safety net only
        co_return last ? "ok" : "the lock was lost";
      }(),
      4);
  EXPECT_EQ(outcome, "ok");
}

// Destroying a runtime while one task holds the lock and another waits
// destroys both; the lock is free afterwards for anyone else.
TEST(AsyncMutex, DestroyedRuntimeReleasesTheLock) {
  auto mutex = std::make_shared<AsyncMutex>();
  {
    auto runtime = start_runtime(1);
    // Reaches 1 and stays there, since the second task can't pass lock() while the first sleeps
    // with its guard. Leaving the block then tears down the runtime with one task holding; the
    // mutex, created outside, outlives it.
    auto holding = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; ++i) {
      spawn_detached(runtime_executor(*runtime), [](auto mutex, auto holding) -> Task<void> {
        auto guard = co_await mutex->lock();
        ++*holding;
        co_await sleep_for(1h);
      }(mutex, holding));
    }
    while (*holding == 0) std::this_thread::yield();
  }
  auto relocked = run_task(
      [](std::shared_ptr<AsyncMutex> mutex) -> Task<bool> {
        auto guard = co_await with_timeout(mutex->lock(), 20s);
        co_return guard.has_value();
      }(mutex));
  EXPECT_TRUE(relocked);
}

// Dropping the runtime with a queue of waiters behind a holder hands the lock
// from each destroyed frame to the next waiter while the context shuts down.
// That hand-over must neither post into the dying context nor re-enter
// itself on the same thread, so the drop ends (it once deadlocked at three).
class DroppedRuntimeWithWaiters : public testing::TestWithParam<int> {};

TEST_P(DroppedRuntimeWithWaiters, Ends) {
  auto mutex = std::make_shared<AsyncMutex>();
  auto entered = std::make_shared<std::atomic<int>>(0);
  auto runtime = start_runtime(2);
  for (int i = 0; i < GetParam(); ++i) {
    spawn_detached(runtime_executor(*runtime), [](auto mutex, auto entered) -> Task<void> {
      ++*entered;
      auto guard = co_await mutex->lock();
      co_await sleep_for(1h);
    }(mutex, entered));
  }
  while (*entered < GetParam()) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // every waiter queued behind the holder

  auto dropped = std::make_shared<std::atomic<bool>>(false);
  std::thread dropper([&runtime, dropped] {
    runtime.reset();
    *dropped = true;
  });
  for (int i = 0; i < 200 && !*dropped; ++i) std::this_thread::sleep_for(50ms);
  if (!*dropped) {
    dropper.detach();  // a deadlocked drop: report it rather than hang the suite
    FAIL() << "dropping the runtime did not end within 10 s";
  }
  dropper.join();
}

INSTANTIATE_TEST_SUITE_P(Waiters, DroppedRuntimeWithWaiters, testing::Values(2, 3, 6, 50));

struct SetOnDestruction {
  std::shared_ptr<std::atomic<bool>> flag;
  ~SetOnDestruction() {
    if (flag) *flag = true;  // moved-from copies hold no flag
  }
};

TEST(WithTimeout, GivesTheValueWhenInTime) {
  auto value = run_task([]() -> Task<std::optional<int>> {
    auto value = co_await with_timeout([]() -> Task<int> { co_return 42; }(), 1h);
    co_return value;
  }());
  // An empty optional is unequal to 42, so this covers both the presence and the value.
  EXPECT_EQ(value, 42);
}

TEST(WithTimeout, CancelsAndDestroysTheLateOperation) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  auto outcome = run_task([](auto destroyed) -> Task<std::optional<int>> {
    auto slow = [](SetOnDestruction marker) -> Task<int> {
      co_await sleep_for(1h);
      co_return 1;
    };
    SetOnDestruction marker{destroyed};
    auto value = co_await with_timeout(slow(std::move(marker)), 10ms);
    co_return value;
  }(destroyed));
  EXPECT_EQ(outcome, std::nullopt);
  EXPECT_TRUE(destroyed->load());
}

TEST(WithTimeout, OperationWithoutValue) {
  auto both = run_task([]() -> Task<std::pair<bool, bool>> {
    // With no value to hand back, the result converts to a plain yes or no: true when the
    // operation finished within the limit.
    bool fast = co_await with_timeout([]() -> Task<void> { co_return; }(), 1h);
    bool slow = co_await with_timeout(sleep_for(1h), 10ms);
    co_return std::pair{fast, slow};
  }());
  EXPECT_TRUE(both.first);
  EXPECT_FALSE(both.second);
}

TEST(RunBlocking, RunsOffTheWorkersAndResumesOnThem) {
  auto runtime = start_runtime(2);
  auto executor = runtime_executor(*runtime);
  // target() gives null when the executor wraps another type, hence the check before use. The
  // pointer refers into the local executor, which stays alive because done.get() blocks until the
  // coroutine has ended.
  auto* io = executor.target<asio::io_context::executor_type>();
  ASSERT_NE(io, nullptr);
  auto done = asio::co_spawn(
      executor,
      [](const asio::io_context::executor_type* io) -> Task<std::string> {
        // Work is named before it is awaited, as in the program: GCC 12 may
        // destroy a lambda written inside a co_await expression twice.
        auto where = [io] { return io->running_in_this_thread() ? -1 : 7; };
        auto value = co_await run_blocking(std::move(where));
        if (value != 7) co_return "the work ran on a worker";
        if (!io->running_in_this_thread()) co_return "the task resumed off the workers";
        auto nothing = [] {};
        auto unit = co_await run_blocking(std::move(nothing));
        if (!unit) co_return "void work failed";
        auto throwing = []() -> int { throw std::runtime_error("disk on fire"); };
        auto thrown = co_await run_blocking(std::move(throwing));
        // The exception isn't rethrown into the awaiting task; it arrives as an error value, and
        // its own message is not part of what is checked.
        if (thrown || thrown.error() != background_task_failed) co_return "a throwing job wasn't reported";
        co_return "ok";
      }(io),
      asio::use_future);
  EXPECT_EQ(done.get(), "ok");
}

// Work that may never return (a call on a hung mount) holds up only its own
// caller: with more of it waiting than the blocking pool has threads, other
// calls are still answered; and work that ends after its runtime has shut
// down leaves that runtime untouched.
TEST(RunOnOwnThread, WorkThatHangsHoldsUpOnlyItsCaller) {
  auto runtime = start_runtime(1);
  auto executor = runtime_executor(*runtime);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto ended = std::make_shared<std::atomic<int>>(0);
  constexpr int hanging = 8;  // twice the blocking pool
  for (int i = 0; i < hanging; ++i) {
    spawn_detached(executor, [](std::shared_future<void> released, std::shared_ptr<std::atomic<int>> ended) -> Task<void> {
      auto wait = [released, ended] {
        released.wait();
        ++*ended;
      };
      co_await run_on_own_thread(std::move(wait));
    }(released, ended));
  }
  auto* io = executor.target<asio::io_context::executor_type>();
  ASSERT_NE(io, nullptr);
  auto answer = asio::co_spawn(
      executor,
      [](const asio::io_context::executor_type* io) -> Task<std::string> {
        auto where = [io] { return io->running_in_this_thread() ? -1 : 7; };
        auto value = co_await run_on_own_thread(std::move(where));
        if (value != 7) co_return "the work ran on a worker";
        if (!io->running_in_this_thread()) co_return "the task resumed off the workers";
        auto throwing = []() -> int { throw std::runtime_error("disk on fire"); };
        auto thrown = co_await run_on_own_thread(std::move(throwing));
        if (thrown || thrown.error() != background_task_failed) co_return "a throwing job wasn't reported";
        co_return "ok";
      }(io),
      asio::use_future);
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << "held up by the hanging work";
  EXPECT_EQ(answer.get(), "ok");
  runtime.reset();  // with the hanging calls still waiting
  release.set_value();
  for (int i = 0; i < 2000 && *ended < hanging; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*ended, hanging);
}

// Work that never returns keeps its thread for good. Call after call on a
// hung mount (a page may name such a path as often as it likes) must not pile
// up threads without bound: beyond own_thread_limit at once, a call is
// answered at once, as when no thread can be made, and costs no thread.
TEST(RunOnOwnThread, HangingWorkHoldsBoundedThreads) {
  const auto threads_now = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
  };
  auto runtime = start_runtime(2);
  auto executor = runtime_executor(*runtime);
  const std::size_t before = threads_now();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto started = std::make_shared<std::atomic<int>>(0);
  auto refused = std::make_shared<std::atomic<int>>(0);
  auto answered = std::make_shared<std::atomic<int>>(0);
  constexpr int calls = 1000;
  for (int i = 0; i < calls; ++i) {
    spawn_detached(executor, [](std::shared_future<void> released, std::shared_ptr<std::atomic<int>> started,
                                std::shared_ptr<std::atomic<int>> refused,
                                std::shared_ptr<std::atomic<int>> answered) -> Task<void> {
      auto wait = [released, started] {
        ++*started;
        released.wait();
      };
      auto outcome = co_await run_on_own_thread(std::move(wait));
      if (!outcome && outcome.error() == background_task_failed) ++*refused;
      ++*answered;
    }(released, started, refused, answered));
  }
  for (int i = 0; i < 2000 && *started + *refused < calls; ++i) std::this_thread::sleep_for(10ms);
  const std::size_t hanging_threads = threads_now() - before;
  const int refused_while_hanging = *refused;
  release.set_value();
  for (int i = 0; i < 2000 && *answered < calls; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*answered, calls);
  EXPECT_LE(hanging_threads, own_thread_limit) << "threads held by work that never returned";
  EXPECT_EQ(*started, static_cast<int>(own_thread_limit));
  EXPECT_EQ(refused_while_hanging, calls - static_cast<int>(own_thread_limit));
}

TEST(OsErrorText, IsTheSystemDescriptionWithTheNumber) {
  // The same form is expected from a bare errno value, a generic-category code and a
  // system-category code.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(std::error_code(ENOSPC, std::system_category())),
            "No space left on device (os error 28)");
}

}  // namespace
}  // namespace vorn
