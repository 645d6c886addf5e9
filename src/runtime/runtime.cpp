#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

namespace vorn {

namespace {

// Closes the context's completion gate when the context shuts down. Services
// shut down newest first, so one added after this (a strand's, a timer's)
// may destroy handlers while the gate is still open: the runtime closes it
// itself before its context is destroyed. This is the backstop for other
// contexts.
class GateService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit GateService(asio::execution_context& context)
      : asio::execution_context::service(context), gate(std::make_shared<detail::CompletionGate>()) {}
  void shutdown() override { detail::close_gate(*gate); }
  std::shared_ptr<detail::CompletionGate> gate;
};

}  // namespace

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  std::vector<std::thread> workers;
};

namespace {

void stop_runtime(Runtime* runtime) {
  runtime->keep_running.reset();
  runtime->io.stop();
  for (auto& worker : runtime->workers) {
    if (worker.joinable()) worker.join();
  }
  // From here on, work that finishes elsewhere leaks its handler instead of
  // posting into the context that is being torn down.
  detail::close_gate(*detail::completion_gate(runtime->io.get_executor()));
  // Destroying the context destroys every pending task frame with it.
  delete runtime;
}

}  // namespace

std::unique_ptr<Runtime, void (*)(Runtime*)> start_runtime(std::size_t workers) {
  std::unique_ptr<Runtime, void (*)(Runtime*)> runtime(new Runtime, &stop_runtime);
  asio::use_service<GateService>(runtime->io);
  workers = std::max<std::size_t>(workers, 1);
  for (std::size_t i = 0; i < workers; ++i) {
    runtime->workers.emplace_back([io = &runtime->io] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          // A handler threw outside any task; keep the worker alive.
        }
      }
    });
  }
  return runtime;
}

asio::any_io_executor runtime_executor(Runtime& runtime) { return runtime.io.get_executor(); }

void spawn_detached(const asio::any_io_executor& executor, Task<void> task) {
  // A strand of its own, so that the task may combine awaitables freely.
  asio::co_spawn(asio::make_strand(executor), std::move(task), [](std::exception_ptr) {});
}

namespace {

asio::thread_pool& blocking_pool() {
  // Never destroyed: blocking work may still run while the process exits.
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

}  // namespace

asio::any_io_executor blocking_executor() { return blocking_pool().get_executor(); }

namespace detail {

std::shared_ptr<CompletionGate> completion_gate(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  return asio::use_service<GateService>(context).gate;
}

bool enter_gate(CompletionGate& gate) {
  std::lock_guard lock(gate.mutex);
  if (!gate.open) return false;
  ++gate.posting;
  return true;
}

void leave_gate(CompletionGate& gate) {
  std::lock_guard lock(gate.mutex);
  if (--gate.posting == 0) gate.posts_done.notify_all();
}

void close_gate(CompletionGate& gate) {
  std::unique_lock lock(gate.mutex);
  gate.open = false;
  gate.posts_done.wait(lock, [&gate] { return gate.posting == 0; });
}

void post_blocking(std::move_only_function<void()> job) {
  asio::post(blocking_pool(), [job = std::move(job)]() mutable { job(); });
}

bool start_detached_thread(std::move_only_function<void()> job) {
  // Threads whose job is still running, in the whole process: a job that
  // never returns (a hung mount) keeps its thread, and may be asked for again
  // and again.
  static std::atomic<std::size_t> running{0};
  if (running.fetch_add(1) >= own_thread_limit) {
    --running;
    return false;
  }
  try {
    std::thread([job = std::move(job)]() mutable {
      struct Done {
        ~Done() { --running; }
      } done;
      job();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    --running;
    return false;
  }
}

}  // namespace detail

}  // namespace vorn
