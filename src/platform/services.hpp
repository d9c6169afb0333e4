// The seams a process runs with: each member is a point where an upper layer (or a
// test) plugs behaviour into a lower one. An empty member keeps the lower layer's
// own behaviour. The executable fills them in one place (app/wiring) and keeps them
// in force for its whole life; a test puts in a copy with the members it needs.
//
// Declared here, below every user, so the members name upper-layer types only by
// forward declaration.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qel::daemon {
class NetHost;
class HeadlessScreen;
struct TranslationHandle;
struct InputQueue;
struct SessionState;
}  // namespace qel::daemon

namespace qel::platform {

struct NodeServices {
  using Path = std::filesystem::path;

  // Called before each atomic-replace rename attempt with the temporary path, the
  // target and the attempt number (from 1): an errno value fails that attempt with
  // it, 0 renames for real. Empty: always rename.
  std::function<int(const Path& from, const Path& to, int attempt)> rename_hook;

  // The headless screen every later session start gets. Empty: the terminal model.
  std::function<std::unique_ptr<term::screen::HeadlessScreen>(std::uint16_t rows, std::uint16_t cols)> screen_factory;

  // JSON text of the receiving endpoint's monics that apply to a sender and a body,
  // or none. Empty: none.
  std::function<std::optional<std::string>(const Path& tracked_dir, std::string_view receiver,
                                           std::string_view sender, std::string_view body)>
      monics_lookup;

  // The node's network host, from the network layer when it is linked in. Empty: the
  // daemon runs net-less and says so.
  std::function<qel::Result<std::shared_ptr<daemon::NetHost>, std::string>(bool relays_disabled)>
      net_host_starter;

  // Starts a session's translation child and its inject worker. Empty: the daemon's
  // own translation host.
  std::function<std::shared_ptr<daemon::TranslationHandle>(
      const std::vector<std::string>& argv, const std::string& endpoint, std::shared_ptr<daemon::InputQueue> input,
      std::shared_ptr<std::atomic<std::uint32_t>> respawns, std::shared_ptr<daemon::SessionState> state)>
      start_translation;

  // Makes sure a daemon serves this state home for a shell launch; the error is shown
  // after "daemon start: ". Empty: only checks that the broker pipe answers.
  std::function<qel::Result<void, std::string>()> daemon_autostart;

  // What the agent verbs call to make sure the daemon runs. Empty: the daemon's own
  // start-and-wait.
  std::function<qel::Result<void, std::string>()> daemon_ensurer;

  // `node run`: the standard streams set up for a daemon (leaving the terminal when
  // detached), then the daemon itself until it stops, as an exit code.
  std::function<void(bool detached)> daemon_streams;
  std::function<int()> run_daemon;
  // The ceremony clock of pairing, for the join command's trace: its Unix seconds, its
  // offset from the system clock in whole seconds and whether an NTP answer set it.
  // Empty: the system clock, uncorrected.
  struct CeremonyClock {
    std::uint64_t unix_secs = 0;
    std::int64_t offset = 0;
    bool corrected = false;
  };
  std::function<CeremonyClock()> ceremony_clock;

  // The brain child's entry; success never comes back.
  std::function<qel::Result<void, std::string>(std::uint64_t generation, std::string_view start_reason)>
      run_brain;
};

// The services in force; a default (all empty) set until a scope puts one in.
std::shared_ptr<const NodeServices> services();

// Puts `s` in force for the life of this object and restores the previous set after.
// Scopes nest; they are meant for a process's entry and for tests, not for threads
// that come and go.
class ServicesScope {
 public:
  explicit ServicesScope(NodeServices s);
  ~ServicesScope();
  ServicesScope(const ServicesScope&) = delete;
  ServicesScope& operator=(const ServicesScope&) = delete;

 private:
  std::shared_ptr<const NodeServices> previous_;
};

}  // namespace qel::platform
