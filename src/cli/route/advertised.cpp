/*
 * Finds out whether the daemon's registry took up an endpoint after a change. await_advertised
 * asks for a tick, then reads the verdict file again on each wake-up until one describes a tick
 * late enough, or the registry stays quiet too long. judged turns that verdict into the answer for
 * the one endpoint.
 */
#include "cli/route/advertised.hpp"

#include <sys/stat.h>

#include <stop_token>

#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "client/rest/rest_state.hpp"
#include "net/registry/registry.hpp"
#include "net/registry/registry_bounds.hpp"
#include "platform/fs/dir_watch.hpp"
#include "platform/fs/fs.hpp"

namespace qel::cli {

namespace {

// Being named in left_out settles the matter even when the list is incomplete, so that is looked
// at first. Absence from the list proves something only when the list is complete.
AdvertVerdict judged(const net::registry::TickVerdict& v, std::string_view endpoint) {
  using K = AdvertVerdict::Kind;
  for (const auto& l : v.left_out)
    if (l.endpoint == endpoint) return {K::LeftOut, net::registry::registry_full_words(l.subnet, l.used, l.wanted)};
  if (!v.complete)
    return {K::Unknown, "the daemon's registry left out more of this node's endpoints than it names, so whether "
                        "this one is among them is not known"};
  return {K::Advertised, {}};
}

// The verdict the daemon that runs now last wrote, of whichever build it is.
std::optional<net::registry::TickVerdict> running_daemons_verdict(const std::filesystem::path& dir) {
  if (auto v = net::registry::read_verdict(dir)) return v;
  auto pid = client::recorded_daemon_pid();
  if (!pid || !client::serves_home(*pid)) return std::nullopt;
  return older_build_verdict(dir, platform::proc::start_wall_time(*pid));
}

}  // namespace

std::optional<net::registry::TickVerdict> older_build_verdict(const std::filesystem::path& dir,
                                                              std::optional<platform::proc::FileTime> daemon_started) {
  if (!daemon_started) return std::nullopt;
  const auto path = net::registry::verdict_path(dir);
  struct stat st {};
  // The time is taken before the text, so a file replaced in between is judged by its earlier
  // time.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = platform::fs::read_state_file(path);
  if (!text) return std::nullopt;
  auto v = net::registry::parse_verdict(*text);
  if (!v || !v->boot.empty()) return std::nullopt;
  // FileTime counts steps of 100 ns, so seconds are multiplied by ten million and nanoseconds
  // divided by 100: 1 s and 500 ns add 10,000,005 to the epoch.
  const auto written = platform::proc::kUnixEpochAsFileTime +
                       static_cast<platform::proc::FileTime>(st.st_mtim.tv_sec) * 10'000'000u +
                       static_cast<platform::proc::FileTime>(st.st_mtim.tv_nsec) / 100u;
  // The steady clock it was taken by is this boot's only when its writer ran this boot.
  if (written < *daemon_started) return std::nullopt;
  return v;
}

AdvertVerdict await_advertised(std::string_view endpoint, std::uint64_t changed_ns, std::chrono::milliseconds quiet) {
  using K = AdvertVerdict::Kind;
  const auto dir = net::registry::rows_dir();
  // Set up before the request goes out, so that a verdict written right after it is not missed.
  platform::fs::DirWatch watch(dir, {net::registry::verdict_path(dir).filename().string()},
                               std::chrono::milliseconds(200));
  // Also for a daemon not running yet: it advertises at its start.
  client::registryhost::request_advertise_now();
  if (!client::is_running()) {
    if (auto silent = client::daemon_silent()) return {K::Silent, *silent};
    return {K::NoDaemon, {}};
  }
  // The verdict already on file is the baseline; finding it again is no progress and does not
  // extend the wait.
  auto last = running_daemons_verdict(dir);
  auto until = std::chrono::steady_clock::now() + quiet;
  for (;;) {
    auto v = running_daemons_verdict(dir);
    // A tick that began before the change may have read the old rows, so its verdict says nothing
    // about this one.
    if (v && v->began_ns >= changed_ns) return judged(*v, endpoint);
    // Each tick the registry tells of is progress, though it began too early.
    if (v && v != last) {
      last = v;
      // With a quiet time of 30 s, a new verdict seen after 20 s moves the end to 50 s.
      until = std::chrono::steady_clock::now() + quiet;
    }
    // A wait that ends early without news loops and reads again; only a passed deadline gives up.
    if (!watch.wait(std::stop_token{}, until) && std::chrono::steady_clock::now() >= until)
      return {K::Unknown, "the daemon's registry told nothing for " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(quiet).count()) + "s"};
  }
}

}  // namespace qel::cli
