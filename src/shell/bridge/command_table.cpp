/*
 * Turns a permitted call into a detached task on the application's executor. dispatch_command
 * picks a runner by name and hands it, with the invocation, to run_command. The runner decodes the
 * arguments, awaits the command and converts its Result through answer_of; run_command then passes
 * the Answer to the invocation's callback. Bad arguments, a failed Result and an exception all end
 * as a rejection the page receives.
 */
#include "shell/bridge/command_table.hpp"

#include <exception>

#include "clips/commands.hpp"
#include "runtime/runtime.hpp"
#include "shell/bridge/running_commands.hpp"

namespace vorn::shell {
namespace {

using nlohmann::json;

Answer answer_of(Result<ClipFile> outcome) {
  if (!outcome) return reject(std::move(outcome.error()));
  return fulfil(json{{"path", outcome->path}, {"size", outcome->size}});
}
Answer answer_of(Result<std::string> outcome) {
  if (!outcome) return reject(std::move(outcome.error()));
  return fulfil(json(std::move(*outcome)));
}
Answer answer_of(Result<void> outcome) {
  if (!outcome) return reject(std::move(outcome.error()));
  return fulfil(json(nullptr));
}

// The runners borrow the invocation: run_command's coroutine frame owns it and stays suspended
// until the runner finishes, so the reference holds across co_await.
Task<Answer> run_yt_window(const Invocation& call) {
  auto args = decode_yt_window_args(call.args);
  if (!args) co_return reject(std::move(args.error()));
  co_return answer_of(co_await yt_window(call.app, std::move(args->url), args->start, args->end, call.call_id));
}

Task<Answer> run_yt_page(const Invocation& call) {
  auto args = decode_yt_page_args(call.args);
  if (!args) co_return reject(std::move(args.error()));
  co_return answer_of(co_await yt_page(call.app, std::move(args->video_id)));
}

Task<Answer> run_upload_window(const Invocation& call) {
  auto args = decode_upload_window_args(call.args);
  if (!args) co_return reject(std::move(args.error()));
  co_return answer_of(co_await upload_window(call.app, std::move(args->path), std::move(args->upload_url)));
}

using CommandRunner = Task<Answer> (*)(const Invocation&);

// The task owns the invocation and answers it exactly once. Nothing thrown
// inside a body leaves the task. A long command counts as running for as
// long as its task lives.
Task<void> run_command(Invocation call, CommandRunner runner, [[maybe_unused]] std::optional<RunningMark> running) {
  Answer answer;
  try {
    answer = co_await runner(call);
  } catch (const std::exception& error) {
    answer = reject("Command " + call.command + " failed: " + error.what());
  } catch (...) {
    answer = reject("Command " + call.command + " failed.");
  }
  // Success and both catch branches meet here, which keeps it to one answer per call.
  call.answer(std::move(answer));
}

}  // namespace

bool dispatch_command(Invocation& invocation) {
  CommandRunner runner = nullptr;
  if (invocation.command == "yt_window") {
    runner = run_yt_window;
  } else if (invocation.command == "yt_page") {
    runner = run_yt_page;
  } else if (invocation.command == "upload_window") {
    runner = run_upload_window;
  } else {
    // Nothing has been moved out yet, so the caller can still send its own not-found rejection.
    return false;
  }
  // The mark is made before the task is spawned, so a long command already counts as running while
  // it waits for its first turn.
  std::optional<RunningMark> running;
  if (auto kind = long_command_of(invocation.command)) running.emplace(*kind);
  // Copied out first, since the order in which the next call's arguments are evaluated isn't fixed
  // and the invocation is moved from there.
  auto executor = invocation.app.executor;
  spawn_detached(executor, run_command(std::move(invocation), runner, std::move(running)));
  return true;
}

std::string not_found_message(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace vorn::shell
