/*
 * Runs `nft` and other firewall programs as child processes and hands back their output, error
 * text and exit code. run_nft goes through run_program, which puts the shared prefix before the
 * command, wires up three pipes, and polls the child against one deadline. The prefix and the
 * elevation answer sit in a single mutex-guarded object that the two setters write and later calls
 * read.
 */
#include "client/firewall/nft.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "client/deelevate.hpp"
#include "platform/proc/child_pipes.hpp"
#include "platform/proc/process.hpp"

namespace qel::client::firewall {

namespace {

using Clock = std::chrono::steady_clock;

struct Seams {
  std::mutex mu;
  std::vector<std::string> prefix;
  std::optional<bool> elevated;
};
Seams& seams() {
  static Seams s;
  return s;
}

// Returns a copy, so the lock is not held while a child runs.
std::vector<std::string> prefix() {
  std::lock_guard g(seams().mu);
  return seams().prefix;
}

// An override wins even when it is false; the lock is released before the system is asked.
bool elevated_now() {
  {
    std::lock_guard g(seams().mu);
    if (seams().elevated) return *seams().elevated;
  }
  return deelevate::is_elevated();
}

}  // namespace

std::optional<std::string> opt_out_reason() {
  if (std::getenv("QEL_INSTALL_NO_FIREWALL")) return std::string(kOptOutText);
  return std::nullopt;
}

void set_command_prefix(std::vector<std::string> p) {
  std::lock_guard g(seams().mu);
  seams().prefix = std::move(p);
}

void set_elevation_override(std::optional<bool> elevated) {
  std::lock_guard g(seams().mu);
  seams().elevated = elevated;
}

bool is_elevated() { return elevated_now(); }

// Runs `program` (after the command prefix) with a 3-second bound.
std::optional<NftOutput> run_program(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& input, RunFailure* failure) {
  namespace cp = platform::child_pipes;
  // With the prefix {"ip", "netns", "exec", "ns1"} the program started is `ip`, and `nft` becomes
  // one of its arguments.
  auto argv = prefix();
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto in = cp::make_pipe();
  auto out = cp::make_pipe();
  auto err = cp::make_pipe();
  if (!in || !out || !err) {
    if (failure) failure->text = "pipe: " + (in ? out ? err.error().text : out.error().text : in.error().text);
    return std::nullopt;
  }
  platform::SpawnOptions o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  o.stdin_fd = in->read.get();
  o.stdout_fd = out->write.get();
  o.stderr_fd = err->write.get();
  auto child = platform::spawn(o);
  // The parent gives up its copies of the child's ends: while it held a write end, the readers
  // would never see end of file.
  in->read = platform::Fd();
  out->write = platform::Fd();
  err->write = platform::Fd();
  if (!child) {
    if (failure) failure->text = child.error().text;
    return std::nullopt;
  }
  cp::start_feeder(std::move(in->write), input);
  // Both outputs are drained while the child runs; a listing larger than the pipe's buffer would
  // otherwise stall it until the deadline.
  auto out_text = cp::start_reader(std::move(out->read), false);
  auto err_text = cp::start_reader(std::move(err->read), false);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  std::optional<platform::ExitStatus> status;
  while (!status) {
    auto st = child->try_wait();
    if (!st) break;
    if (*st) {
      status = **st;
      break;
    }
    // Checked after try_wait, so a child that ended during the last sleep still counts as
    // finished.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!status) {
    (void)child->signal(SIGKILL);
    (void)child->wait();
    if (failure) *failure = {true, "timed out"};
    return std::nullopt;
  }
  // A process the child started may still hold a pipe open after the child exits, so reading is
  // bound by the same deadline.
  if (out_text.wait_until(deadline) != std::future_status::ready ||
      err_text.wait_until(deadline) != std::future_status::ready) {
    if (failure) failure->text = "output did not complete";
    return std::nullopt;
  }
  return NftOutput{out_text.get(), err_text.get(), static_cast<int>(status->code)};
}

std::optional<NftOutput> run_nft(const std::vector<std::string>& args, const std::string& input) {
  return run_program("nft", args, input);
}

}  // namespace qel::client::firewall
