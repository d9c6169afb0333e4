#include "platform/proc/proctree.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/proc/proc.hpp"

namespace qel::platform::proctree {

namespace {

std::vector<std::uint32_t> descendants_in(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& snap,
                                          std::uint32_t pid) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  for (auto [p, pp] : snap)
    if (p != pp) children.emplace(pp, p);
  std::vector<std::uint32_t> out;
  std::set<std::uint32_t> seen{pid};
  std::vector<std::uint32_t> frontier{pid};
  while (!frontier.empty()) {
    std::vector<std::uint32_t> next;
    for (auto parent : frontier) {
      auto [b, e] = children.equal_range(parent);
      for (auto it = b; it != e; ++it)
        if (seen.insert(it->second).second) {
          out.push_back(it->second);
          next.push_back(it->second);
        }
    }
    frontier = std::move(next);
  }
  return out;
}

void signal_pid(std::uint32_t pid, int sig) {
  if (pid > 1) (void)::kill(static_cast<pid_t>(pid), sig);
}

}  // namespace

std::vector<std::uint32_t> descendants(std::uint32_t pid) { return descendants_in(proc::process_snapshot(), pid); }

void kill_tree(std::uint32_t pid) {
  if (pid <= 1 || static_cast<pid_t>(pid) == ::getpid()) return;
  // Stop the root and every descendant found, listing again until no new one shows
  // up (a child forked just before its parent stopped).
  signal_pid(pid, SIGSTOP);
  std::set<std::uint32_t> all;
  for (int round = 0; round < 8; ++round) {
    auto found = descendants(pid);
    bool grew = false;
    for (auto d : found)
      if (d != static_cast<std::uint32_t>(::getpid()) && all.insert(d).second) {
        signal_pid(d, SIGSTOP);
        grew = true;
      }
    if (!grew) break;
  }
  pid_t pgid = ::getpgid(static_cast<pid_t>(pid));
  if (pgid == static_cast<pid_t>(pid) && pgid != ::getpgrp()) (void)::kill(-pgid, SIGKILL);
  signal_pid(pid, SIGKILL);
  for (auto d : all) signal_pid(d, SIGKILL);
  // A stopped process still receives SIGKILL; nothing is left waiting for SIGCONT.
}

}  // namespace qel::platform::proctree
