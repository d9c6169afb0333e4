#include "support/reap.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/files.hpp"

namespace qel::test {

void kill_and_reap(std::optional<platform::ChildProcess>& child) {
  if (!child) return;
  (void)child->signal(SIGKILL);
  (void)child->wait();
}

void stop_daemon_group(std::optional<platform::ChildProcess>& child, std::chrono::milliseconds bound) {
  if (!child) return;
  (void)child->signal(SIGTERM);
  const auto until = std::chrono::steady_clock::now() + bound;
  bool ended = false;
  while (!(ended = child->try_wait().value_or(std::nullopt).has_value()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!ended) {
    (void)::kill(-child->pid(), SIGKILL);
    (void)child->wait();
  }
  (void)::kill(-child->pid(), SIGKILL);  // whatever the daemon left in its group
}

std::vector<pid_t> processes_with_env(const std::string& entry) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::string stat = slurp(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    std::string environ = slurp(e.path() / "environ");
    for (std::size_t at = 0; at < environ.size();) {
      std::size_t end = environ.find('\0', at);
      if (end == std::string::npos) end = environ.size();
      if (environ.compare(at, end - at, entry) == 0) {
        out.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

void kill_processes_with_env(const std::string& entry, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    auto pids = processes_with_env(entry);
    if (pids.empty()) break;
    for (auto pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void stop_daemons_of_home(const std::filesystem::path& qel, const std::filesystem::path& home,
                          std::chrono::milliseconds bound) {
  const std::string entry = "QEL_HOME=" + home.string();
  if (processes_with_env(entry).empty()) return;
  const auto until = std::chrono::steady_clock::now() + bound;
  platform::SpawnOptions o;
  o.program = qel.string();
  o.args = {"node", "stop", "--force"};
  o.env["QEL_HOME"] = home.string();
  o.null_stdio = true;
  if (auto stop = platform::spawn(o)) {
    std::optional<platform::ChildProcess> child(std::move(*stop));
    while (!child->try_wait().value_or(std::nullopt) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill_and_reap(child);
  }
  // The stop only asks; the daemon and its helpers end on their own a little later.
  while (!processes_with_env(entry).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill_processes_with_env(entry);
}

}  // namespace qel::test
