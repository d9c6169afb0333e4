// What the command line's verbs consult that only the executable can give: the
// daemon's own start, `node run`'s daemon and `node brain`'s brain, the ceremony clock.
// entry() puts them in force for the process's life; a test puts in what it needs with
// a SeamsScope. An empty member keeps the command line's own behaviour.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/seam_scope.hpp"

namespace qel::cli {

// The ceremony clock of pairing, for the join command's trace: its Unix seconds, its
// offset from the system clock in whole seconds and whether an NTP answer set it.
struct CeremonyClock {
  std::uint64_t unix_secs = 0;
  std::int64_t offset = 0;
  bool corrected = false;
};

// Each member is brace-initialised, so that a test names only those it sets.
struct Seams {
  // What the agent verbs call to make sure the daemon runs. Empty: the daemon's own
  // start-and-wait.
  std::function<qel::Result<void, std::string>()> daemon_ensurer{};

  // `node run`: the standard streams set up for a daemon (leaving the terminal when
  // detached), then the daemon itself until it stops, as an exit code. Empty: this
  // build has no daemon.
  std::function<void(bool detached)> daemon_streams{};
  std::function<int()> run_daemon{};

  // The join command's trace. Empty: the system clock, uncorrected.
  std::function<CeremonyClock()> ceremony_clock{};

  // The brain child's entry; success never comes back.
  std::function<qel::Result<void, std::string>(std::uint64_t generation, std::string_view start_reason)>
      run_brain{};
};

using SeamsScope = platform::SeamScope<Seams>;

}  // namespace qel::cli
