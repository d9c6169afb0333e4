// The exit-code contract of the qel executable, run as a real process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/proc/process.hpp"
#include "support/files.hpp"

namespace {

using namespace std::chrono_literals;
using qel::platform::Fd;

// A `code` of -1 means no exit status was obtained, as when the spawn failed.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

struct Pipe {
  Fd read, write;
};

// Close-on-exec keeps the spare ends out of the child: one that inherited the write end of its own
// stdin would never see end of input there.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
  return {Fd(fds[0]), Fd(fds[1])};
}

// Removed from the child's environment so that the colour settings of whoever runs the tests can't
// change the compared output. The forced-colour test relies on a variable given in `Options::env`
// still reaching the child.
std::vector<std::string> colour_vars() { return {"CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR", "FORCE_COLOR"}; }

// `stdout_fd` is borrowed: the caller keeps it open until the run returns and closes it
// afterwards.
struct Options {
  std::map<std::string, std::string> env;
  int stdout_fd = -1;  // -1: a pipe read by the test
  bool keep_stdin_open = false;
};

Options with_env(std::map<std::string, std::string> env) {
  Options o;
  o.env = std::move(env);
  return o;
}
Options stdout_to(int fd) {
  Options o;
  o.stdout_fd = fd;
  return o;
}
Options stdin_kept_open() {
  Options o;
  o.keep_stdin_open = true;
  return o;
}

// Runs qel with `args`; every wait is bounded by 20 s, after which the child is killed.
Outcome exit_run_qel(std::vector<std::string> args, Options o = {}) {
  Pipe out = make_pipe(), err = make_pipe(), in = make_pipe();
  qel::platform::SpawnOptions so;
  so.program = QEL_BINARY;
  so.args = std::move(args);
  so.env = o.env;
  so.env_remove = colour_vars();
  so.stdin_fd = in.read.get();
  // With a caller's descriptor here, nothing is written to the `out` pipe, so `Outcome::out` stays
  // empty.
  so.stdout_fd = o.stdout_fd >= 0 ? o.stdout_fd : out.write.get();
  so.stderr_fd = err.write.get();
  auto child = qel::platform::spawn(so);
  if (!child) {
    ADD_FAILURE() << "spawn failed";
    return {};
  }
  // The test must drop its copies of the child's ends. While it held a write end, the matching
  // read end would never report end of file, and the loop below would run to its deadline.
  out.write.reset();
  err.write.reset();
  in.read.reset();
  // Closing the write end gives the child an immediate end of input; kept open, a command that
  // reads stdin would block until the deadline.
  if (!o.keep_stdin_open) in.write.reset();
  Outcome r;
  pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  auto deadline = std::chrono::steady_clock::now() + 20s;
  int open_count = 2;
  // Both pipes are drained together, because a child that fills one while the test waits on the
  // other would block. The loop ends once both have reached end of file.
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      ADD_FAILURE() << "qel did not finish in time";
      (void)child->signal(SIGKILL);
      break;
    }
    // An interrupted poll comes back here with the remaining time computed afresh, so retries
    // don't extend the 20 s.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int k = 0; k < 2; ++k) {
      // A hang-up can arrive with bytes still in the pipe, so it leads to a read like any other
      // event; only a read that returns nothing ends the stream.
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else {
        // poll skips entries with a negative descriptor. The `Fd` in the pipe still owns the real
        // one and closes it on return.
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  auto st = child->wait();
  // Death by signal is reported the way a shell does it: SIGKILL (9) gives 137.
  if (st) r.code = st->signal ? 128 + *st->signal : static_cast<int>(st->code);
  return r;
}

std::string root_help() {
  // The golden file is shared with the command-line unit tests.
  std::string dir = QEL_TEST_FIXTURES;
  // Swaps the tail of the path: `X/e2e/fixtures` becomes `X/cli/fixtures`.
  dir = dir.substr(0, dir.rfind("/e2e/fixtures")) + "/cli/fixtures";
  return qel::test::slurp(dir + "/root_help.txt");
}

TEST(CliExit, HelpAndVersionGoToStdoutWithZero) {
  Outcome help = exit_run_qel({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, root_help());
  EXPECT_EQ(help.err, "");
  Outcome version = exit_run_qel({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "qel 0.69.0\n");
  Outcome bare_group = exit_run_qel({"seal"});
  EXPECT_EQ(bare_group.code, 0);
  EXPECT_TRUE(bare_group.out.starts_with("Wax seals")) << bare_group.out;
}

TEST(CliExit, BareRunWithoutTerminalPrintsTheRootHelp) {
  Outcome plain = exit_run_qel({});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, root_help());
  // Stdout is a pipe here, so colour appears only because it is forced; 36 switches to cyan and 39
  // back to the default foreground.
  Outcome forced = exit_run_qel({}, with_env({{"CLICOLOR_FORCE", "1"}}));
  EXPECT_EQ(forced.code, 0);
  EXPECT_NE(forced.out.find("\x1b[36mqel msg show <id>\x1b[39m"), std::string::npos);
  Outcome no_color = exit_run_qel({}, with_env({{"CLICOLOR_FORCE", "0"}, {"NO_COLOR", ""}}));
  EXPECT_EQ(no_color.out, root_help());
}

TEST(CliExit, UsageErrorsExitTwoWithTheReportOnStderr) {
  Outcome bogus = exit_run_qel({"--bogus"});
  EXPECT_EQ(bogus.code, 2);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err,
            "error: unexpected argument '--bogus' found\n\nUsage: qel [OPTIONS] [COMMAND]\n\nFor more information, "
            "try '--help'.\n");
  // Refused before standard input is read: the pipe stays open and the command still ends.
  Outcome subnet = exit_run_qel({"send", "bob", "--subnet", "s1"}, stdin_kept_open());
  EXPECT_EQ(subnet.code, 2);
  EXPECT_NE(subnet.err.find("--seal"), std::string::npos);
  Outcome retired = exit_run_qel({"--json", "endpoint", "--all", "run", "x"});
  EXPECT_EQ(retired.code, 2);
  // Only the beginning and end of the report are pinned, so the steps listed between them can
  // change without breaking this test.
  EXPECT_TRUE(retired.err.starts_with(
      "ENDPOINT_RUN_RETIRED: qel endpoint run has been retired. Name the step you mean:\n"))
      << retired.err;
  EXPECT_TRUE(retired.err.ends_with("(run qel, select the endpoint, press s).\n")) << retired.err;
}

TEST(CliExit, RefusalsAndFixedLines) {
  Outcome knock = exit_run_qel({"knock", "new-code", "--one-way"});
  EXPECT_EQ(knock.code, 1);
  EXPECT_TRUE(knock.err.starts_with("KNOCK_FLAG_RETIRED: `qel knock new-code` no longer takes --one-way")) << knock.err;
  Outcome banner = exit_run_qel({"qel"});
  EXPECT_EQ(banner.code, 0);
  EXPECT_EQ(std::count(banner.out.begin(), banner.out.end(), '\n'), 1);
  // A read of the daemon's state with no daemon says so, and starts none.
  Outcome missing = exit_run_qel({"adapter", "service", "list"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "ADAPTER_SERVICE_NO_DAEMON: the daemon is not running\n");
}

TEST(CliExit, ClosedReaderEndsQuietlyWithZero) {
  Pipe p = make_pipe();
  p.read.reset();  // the reader is gone before qel writes
  Outcome r = exit_run_qel({"--help"}, stdout_to(p.write.get()));
  // Death by SIGPIPE (13) would show as 141, so zero proves that qel handles the failed write
  // itself.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
}

TEST(CliExit, OtherWriteFailuresAreInternalFailures) {
  // Writes to this device fail with ENOSPC, error 28 on Linux, which gives a write failure other
  // than a closed reader.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  Fd f(full);
  Outcome r = exit_run_qel({"--help"}, stdout_to(f.get()));
  EXPECT_EQ(r.code, 101);
  EXPECT_NE(r.err.find("failed printing to stdout: No space left on device (os error 28)"), std::string::npos)
      << r.err;
}

}  // namespace
