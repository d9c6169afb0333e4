// Operation ids: effects outside the broker (input bytes, dials, stream opens and
// sends) run at most once per (scope, minter, op id). Network effects are journaled
// to daemon-effects.log so that a repeat after a restart is still recognised.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/fd.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "wire/local/minter.hpp"

namespace qel::daemon {

class Broker;

using wire::msg::Minter;

namespace minter {
// "legacy", "cli", "pump", "rc", "shell", "wake".
std::string_view label(Minter m);
// Exact, case-sensitive.
std::optional<Minter> from_label(std::string_view text);
}  // namespace minter

struct OpKey {
  std::uint64_t scope = 0;
  Minter minter = Minter::Legacy;
  std::uint64_t op_id = 0;
  bool operator==(const OpKey&) const = default;
};

struct OpKeyHash {
  std::size_t operator()(const OpKey& k) const noexcept;
};

// Which path caused a journaled effect; None journals nothing.
enum class Origin : std::uint8_t { None = 0, Spool = 1, Registry = 2, NetDial = 3, NetSend = 4 };
std::string_view origin_label(Origin o);

using AppliedSet = std::unordered_set<OpKey, OpKeyHash>;

class OpLedger {
 public:
  using Action = std::function<qel::Result<void, platform::IoError>()>;

  // Creates the parent directory, loads the journal and opens it for appending.
  static qel::Result<std::shared_ptr<OpLedger>, platform::IoError> open(const std::filesystem::path& path);

  // True when the action ran now, false when the key was applied before (the action
  // is then not run). The action runs without the ledger lock held.
  qel::Result<bool, platform::IoError> apply_once(const OpKey& key, Origin origin, const Action& action);

  bool is_applied(const OpKey& key) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  OpLedger() = default;
  qel::Result<void, platform::IoError> append_line(const std::string& line);

  std::filesystem::path path_;
  mutable std::mutex mu_;
  AppliedSet applied_;
  platform::Fd file_;
};

namespace oplog {
// The keys that have a DONE record; a missing file is an empty set.
qel::Result<AppliedSet, platform::IoError> load(const std::filesystem::path& path);
// One journal line's key when it is a DONE record (PENDING and junk give none).
std::optional<OpKey> parse_done(std::string_view line);
}  // namespace oplog

namespace broker {
// The broker's ledger. Installed once before the accept loop starts (a failure to
// open the journal fails the broker's creation); none until then.
qel::Result<void, platform::IoError> install_op_ledger(Broker& b, const std::filesystem::path& path);
std::shared_ptr<OpLedger> op_ledger(Broker& b);
}  // namespace broker

}  // namespace qel::daemon
