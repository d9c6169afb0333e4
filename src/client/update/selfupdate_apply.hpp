// Applying a staged release to this node: the checks, the swap of the running
// executable (the old one stepped aside for a rollback), and the brain restart that
// lets the daemon's supervisor run the new binary as a trial.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "client/brain_client.hpp"
#include "client/update/update_verify.hpp"
#include "platform/result.hpp"

namespace qel::client::selfupdate {

struct StagedApply {
  std::string product_version;
  std::string artifact;
  std::uint64_t version = 0;
};

namespace apply {
struct NothingStaged {};
struct AlreadyCurrent { std::uint64_t version = 0; std::string product_version; };
struct Rejected { std::string reason; };
struct Refused { update_verify::CompatVerdict verdict{}; };
struct Quarantined { std::uint64_t version = 0; };
struct Applied { std::uint64_t version = 0; std::string product_version; };
struct Installed { std::uint64_t version = 0; std::string product_version; };
struct Failed { std::string text; };
}  // namespace apply

using ApplyOutcome = std::variant<apply::NothingStaged, apply::AlreadyCurrent, apply::Rejected, apply::Refused,
                                  apply::Quarantined, apply::Applied, apply::Installed, apply::Failed>;

// "{name}.old-{version}" beside the executable ("qel-binary" for a nameless path).
std::filesystem::path rollback_path(const std::filesystem::path& exe, std::uint64_t version);

// After a promotion: removes the other "{name}.old-{counter}" files beside `keep` (the
// binary the promoted trial stepped aside), which no rollback names any more. Returns
// how many went.
std::size_t prune_stepped_aside(const std::filesystem::path& keep);

// A StagedApply to swap in, or the verdict that ends the apply, or a failure text.
using Verified = std::variant<StagedApply, ApplyOutcome>;
qel::Result<Verified, std::string> verify_staged(const std::filesystem::path& dir, const std::filesystem::path& keys);

qel::Result<void, std::string> apply_pending(const std::filesystem::path& dir, const std::filesystem::path& exe,
                                             std::uint64_t version, std::string_view artifact);

ApplyOutcome apply_via_broker(const std::filesystem::path& dir, const std::filesystem::path& keys,
                              const std::filesystem::path& exe, std::string_view pipe);
ApplyOutcome apply_offline(const std::filesystem::path& dir, const std::filesystem::path& keys,
                           const std::filesystem::path& exe);

// Up to 300 attempts 10 ms apart; the last error when none succeeds.
qel::Result<client::BrokerClient, platform::IoError> connect_broker_patiently(std::string_view pipe);
// The reply's `honored` flag.
qel::Result<bool, std::string> restart_brain_in_place(std::string_view pipe);

}  // namespace qel::client::selfupdate
