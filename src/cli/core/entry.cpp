#include "cli/core/entry.hpp"

#include "client/daemon_control.hpp"
#include "client/ipc.hpp"
#include "client/shell/shell_channel.hpp"
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "cli/core/dispatch.hpp"
#include "cli/core/fault.hpp"
#include "cli/core/output.hpp"
#include "platform/local_socket.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"

namespace qel::cli {

namespace {

[[noreturn]] void finish(int code) {
  flush_standard_streams();
  ::_exit(code);
}

// A thread that could not start because the machine (or this user's limit) has no more
// to give is no fault of qel's: the user is told what ran out and what to do.
[[noreturn]] void out_of_threads(const std::system_error& e) {
  proto::oneline::emit(std::string("OUT_OF_THREADS: this machine has no thread left for qel (") + e.what() +
                       "): the command stopped where it was. Stop some processes, or raise this user's limit "
                       "(`ulimit -u`, or TasksMax of a systemd unit), then run the command again.");
  finish(1);
}

bool ran_out_of_threads(const std::system_error& e) {
  return e.code() == std::errc::resource_unavailable_try_again;
}

int guarded_run(const std::vector<std::string>& args) {
  try {
    return run_cli(std::span<const std::string>(args));
  } catch (const std::system_error& e) {
    if (ran_out_of_threads(e)) out_of_threads(e);
    internal_failure(std::string("uncaught exception: ") + e.what());
  } catch (const std::exception& e) {
    internal_failure(std::string("uncaught exception: ") + e.what());
  } catch (...) {
    internal_failure("uncaught exception of an unknown type");
  }
}

struct CliStart {
  const std::vector<std::string>* args;
};

void* cli_thread(void* arg) {
  const auto& start = *static_cast<const CliStart*>(arg);
  ::pthread_setname_np(::pthread_self(), "qel-cli");
  finish(guarded_run(*start.args));
}

int start_cli_thread(pthread_t& thread, CliStart& start) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, cli_stack_size);
  int err = ::pthread_create(&thread, &attr, cli_thread, &start);
  ::pthread_attr_destroy(&attr);
  return err;
}

[[noreturn]] void on_terminate() {
  std::string what = "terminate called";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::system_error& ex) {
      if (ran_out_of_threads(ex)) out_of_threads(ex);
      what += " after an uncaught exception: ";
      what += ex.what();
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
  CliStart start{&args};
  int err = start_cli_thread(thread, start);
  if (err != 0) {
    proto::oneline::emit(std::string("CLI_STACK_FALLBACK: ") + std::strerror(err) +
                         " — running on the main thread's smaller stack");
    return guarded_run(args);
  }
  // The body ends the process itself; coming back here means it did not.
  ::pthread_join(thread, nullptr);
  return internal_failure_exit_code;
}

void entry(int argc, char** argv, Seams seams) {
  install_panic_hook();
  // In force for the life of the process: finish() ends it.
  const SeamsScope in_force(std::move(seams));
  platform::ignore_sigpipe();
  // A command never waits for good on a daemon that takes its connection and says
  // nothing; the daemon's own processes lift this for themselves.
  client::ipc::bound_daemon_waits(true);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  finish(main_body(std::move(args)));
}

}  // namespace qel::cli
