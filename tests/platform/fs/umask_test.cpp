// The file mask of qel processes: private for qel itself, the user's own for the
// terminal sessions it hosts. Each case runs in a forked child, since the mask and the
// environment are the whole process's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "platform/proc/process.hpp"
#include "platform/fs/umask.hpp"

using namespace qel::platform;

namespace {

const std::string kVar(file_mask::kUserMaskVar);

// Runs `body` in a forked child and gives back what it returned, or a note on how the
// child failed.
std::string in_child(const std::function<std::string()>& body) {
  int p[2];
  if (::pipe(p) != 0) return "<pipe failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out = body();
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[512];
  for (;;) {
    pollfd fd{p[0], POLLIN, 0};
    if (::poll(&fd, 1, 30000) <= 0) {
      got += "<child timed out>";
      ::kill(pid, SIGKILL);
      break;
    }
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) got += "<child failed>";
  return got;
}

std::string env_or_none() {
  const char* v = std::getenv(kVar.c_str());
  return v ? v : "none";
}

// All the output of a terminal child, until its end.
std::string pty_output(const SpawnOptions& o) {
  auto pc = spawn_pty(o, 24, 80);
  if (!pc) return "<spawn_pty: " + pc.error().error.text + ">";
  std::string out;
  char buf[512];
  for (;;) {
    pollfd fd{pc->master.get(), POLLIN, 0};
    if (::poll(&fd, 1, 30000) <= 0) return out + "<timed out>";
    ssize_t n = ::read(pc->master.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO: the terminal's end
    out.append(buf, static_cast<std::size_t>(n));
  }
  (void)pc->child.wait();
  return out;
}

std::string plain_output(const SpawnOptions& base) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "<pipe failed>";
  SpawnOptions o = base;
  o.stdout_fd = p[1];
  auto child = spawn(o);
  ::close(p[1]);
  if (!child) return "<spawn: " + child.error().text + ">";
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  (void)child->wait();
  return out;
}

}  // namespace

TEST(FileMask, ParseAndFormat) {
  struct Case {
    std::string text;
    std::optional<mode_t> mask;
  };
  const Case cases[] = {
      {"0022", 022}, {"22", 022}, {"0", 0}, {"0777", 0777}, {"777", 0777}, {"0077", 077},
      {"", std::nullopt}, {"1777", std::nullopt}, {"08", std::nullopt}, {"00022", std::nullopt},
      {"-22", std::nullopt}, {"0x12", std::nullopt}, {"22 ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(file_mask::parse_mask(c.text), c.mask);
  }
  EXPECT_EQ(file_mask::format_mask(022), "0022");
  EXPECT_EQ(file_mask::format_mask(0), "0000");
  EXPECT_EQ(file_mask::format_mask(0777), "0777");
}

TEST(FileMask, GoingPrivateRemembersTheUsersMaskOnceForTheWholeTree) {
  struct Case {
    const char* carried;  // what a qel parent left in the variable; none: a user's shell
    mode_t in_force;
    std::string expected;  // user mask, mask now, variable after
  };
  const Case cases[] = {
      {nullptr, 022, "0022 0077 0022"},
      {nullptr, 002, "0002 0077 0002"},
      {nullptr, 077, "0077 0077 0077"},
      // A qel child starts under its parent's private mask: the variable holds the user's.
      {"0027", 077, "0027 0077 0027"},
      // Anything unreadable in it counts as not carried.
      {"bogus", 002, "0002 0077 0002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.carried ? c.carried : "(unset)");
    EXPECT_EQ(in_child([&] {
                if (c.carried) ::setenv(kVar.c_str(), c.carried, 1);
                else ::unsetenv(kVar.c_str());
                ::umask(c.in_force);
                file_mask::go_private();
                return file_mask::format_mask(file_mask::user_mask()) + " " +
                       file_mask::format_mask(file_mask::current_mask()) + " " + env_or_none();
              }),
              c.expected);
  }
}

TEST(FileMask, CurrentMaskIsReadWithoutChangingIt) {
  EXPECT_EQ(in_child([] {
              ::umask(0027);
              std::string first = file_mask::format_mask(file_mask::current_mask());
              std::string second = file_mask::format_mask(file_mask::current_mask());
              mode_t now = ::umask(0);
              return first + " " + second + " " + file_mask::format_mask(now);
            }),
            "0027 0027 0027");
}

TEST(FileMask, TerminalSessionsGetTheUsersMaskAndOtherChildrenThePrivateOne) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "umask; printenv " + kVar + " || echo none; touch \"$0\"; stat -c %a \"$0\""};
  EXPECT_EQ(in_child([&] {
              ::unsetenv(kVar.c_str());
              ::umask(022);
              file_mask::go_private();
              char dir[] = "/tmp/qel-mask-XXXXXX";
              if (!::mkdtemp(dir)) return std::string("<mkdtemp failed>");
              SpawnOptions session = o, helper = o;
              session.args.push_back(std::string(dir) + "/session");
              helper.args.push_back(std::string(dir) + "/helper");
              std::string out = pty_output(session) + "|" + plain_output(helper);
              ::unlink((std::string(dir) + "/session").c_str());
              ::unlink((std::string(dir) + "/helper").c_str());
              ::rmdir(dir);
              return out;
            }),
            "0022\r\nnone\r\n644\r\n|0077\n0022\n600\n");
}
