#include "cli/core/entry.hpp"

#include "client/daemon_control.hpp"
#include "client/shell/shell_channel.hpp"
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include "cli/core/dispatch.hpp"
#include "cli/core/fault.hpp"
#include "cli/core/output.hpp"
#include "platform/local_socket.hpp"
#include "proto/oneline.hpp"

namespace qel::cli {

namespace {

[[noreturn]] void finish(int code) {
  flush_standard_streams();
  ::_exit(code);
}

int guarded_run(const std::vector<std::string>& args) {
  try {
    return run_cli(std::span<const std::string>(args));
  } catch (const std::exception& e) {
    internal_failure(std::string("uncaught exception: ") + e.what());
  } catch (...) {
    internal_failure("uncaught exception of an unknown type");
  }
}

struct CliStart {
  const std::vector<std::string>* args;
  // The CPUs the process may use, given back to the thread once it runs; empty when
  // it was started without a CPU of its own.
  std::optional<cpu_set_t> allowed;
};

void* cli_thread(void* arg) {
  const auto& start = *static_cast<const CliStart*>(arg);
  if (start.allowed) ::sched_setaffinity(0, sizeof(cpu_set_t), &*start.allowed);
  ::pthread_setname_np(::pthread_self(), "qel-cli");
  finish(guarded_run(*start.args));
}

// The thread starts on the CPU the main thread is leaving for its wait. Left to the
// scheduler on a busy machine, it queues behind other work on another CPU, and so
// does the main thread's wake at the process's end: milliseconds of a command's
// whole time. It takes back every allowed CPU as its first step.
int start_cli_thread(pthread_t& thread, CliStart& start) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, cli_stack_size);
  cpu_set_t allowed;
  int cpu = ::sched_getcpu();
  if (cpu >= 0 && cpu < CPU_SETSIZE && ::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    cpu_set_t here;
    CPU_ZERO(&here);
    CPU_SET(cpu, &here);
    if (::pthread_attr_setaffinity_np(&attr, sizeof here, &here) == 0) {
      start.allowed = allowed;
      if (::pthread_create(&thread, &attr, cli_thread, &start) == 0) {
        ::pthread_attr_destroy(&attr);
        return 0;
      }
      start.allowed.reset();
      ::pthread_attr_destroy(&attr);
      ::pthread_attr_init(&attr);
      ::pthread_attr_setstacksize(&attr, cli_stack_size);
    }
  }
  int err = ::pthread_create(&thread, &attr, cli_thread, &start);
  ::pthread_attr_destroy(&attr);
  return err;
}

[[noreturn]] void on_terminate() {
  std::string what = "terminate called";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what += " after an uncaught exception: ";
      what += ex.what();
    } catch (...) {
      what += " after an uncaught exception of an unknown type";
    }
  }
  internal_failure(what);
}

extern "C" void on_abort(int) { ::_exit(internal_failure_exit_code); }

}  // namespace

void install_panic_hook() {
  std::set_terminate(on_terminate);
  struct sigaction sa {};
  sa.sa_handler = on_abort;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGABRT, &sa, nullptr);
}

int main_body(std::vector<std::string> args) {
  pthread_t thread;
  CliStart start{&args, std::nullopt};
  int err = start_cli_thread(thread, start);
  if (err != 0) {
    print_stderr(std::string("CLI_STACK_FALLBACK: ") + std::strerror(err) +
                 " — running on the main thread's smaller stack\n");
    return guarded_run(args);
  }
  // The body ends the process itself; coming back here means it did not.
  ::pthread_join(thread, nullptr);
  return internal_failure_exit_code;
}

void entry(int argc, char** argv) {
  install_panic_hook();
  platform::ignore_sigpipe();
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  finish(main_body(std::move(args)));
}

}  // namespace qel::cli
