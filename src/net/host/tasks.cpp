#include "net/host/tasks.hpp"

#include <utility>

#include "platform/threads.hpp"

namespace qel::net::nethost {

namespace {

// The group whose task this thread runs: a task may hold the last share of the group's
// owner, and a crew cannot be let go by one of its own threads.
thread_local const void* current_group = nullptr;

}  // namespace

TaskGroup::TaskGroup() : crew_(std::make_unique<platform::threads::Crew>()) {}

TaskGroup::~TaskGroup() {
  if (current_group != crew_.get()) return;  // the crew joins every task as it goes
  // Let go from one of its own tasks: the crew is handed to a thread of the process,
  // which joins the rest and then this one.
  auto crew = std::shared_ptr<platform::threads::Crew>(std::move(crew_));
  if (platform::threads::process_crew().start("", [crew]() mutable { crew.reset(); })) return;
  // Without a thread it is kept, unjoined, rather than torn down under its own thread.
  (void)new std::shared_ptr<platform::threads::Crew>(std::move(crew));
}

qel::Result<void, std::string> TaskGroup::spawn(std::string name, std::function<void()> body) {
  // The crew counts a task as ended only once what its body holds is gone.
  auto started = crew_->start(std::move(name), [group = static_cast<const void*>(crew_.get()), body = std::move(body)] {
    current_group = group;
    body();
  });
  if (!started) return std::unexpected(started.error().text);
  return {};
}

bool TaskGroup::wait_idle(std::chrono::milliseconds bound) { return crew_->wait_idle(bound); }

std::size_t TaskGroup::running() const { return crew_->running(); }

}  // namespace qel::net::nethost
