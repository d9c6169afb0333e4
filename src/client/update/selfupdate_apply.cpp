/*
 * Turns a staged release into the program at the executable's path. Both apply functions start
 * with verify_staged, which either ends the apply with a verdict or hands over the checked bytes,
 * and then pass those bytes to apply_pending for the swap. apply_via_broker also connects to the
 * broker before the swap and asks it to restart the brain afterwards, while apply_offline stops
 * after the swap. What links one run to the next is on disk: the applied records, which
 * verify_staged reads to skip versions already applied, pending or rolled back.
 */
#include "client/update/selfupdate_apply.hpp"

#include <algorithm>
#include <thread>

#include "client/brain_requests.hpp"
#include "client/update/selfupdate.hpp"
#include "platform/clock.hpp"
#include "platform/fs/exec_file.hpp"
#include "platform/fs/fs.hpp"
#include "platform/utf8.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::client::selfupdate {

namespace {

namespace uv = update_verify;

// The applied record stores the rollback path as text, so the raw path bytes are cleaned first.
std::string lossy(const std::filesystem::path& p) { return wire::clean_text(p.native()); }

}  // namespace

// For /opt/qel and version 12 this gives /opt/qel.old-12. The number is that of the incoming
// version, not of the old binary being kept. The file stays in the same directory because rename
// cannot cross file systems. A name that is not valid UTF-8 also falls back to "qel-binary".
std::filesystem::path rollback_path(const std::filesystem::path& exe, std::uint64_t version) {
  std::string name = exe.filename().native();
  if (name.empty() || !platform::utf8::is_valid_utf8(name)) name = "qel-binary";
  return exe.parent_path() / (name + ".old-" + std::to_string(version));
}

// With qel.old-12 to keep, qel.old-9 and qel.old-11 are removed, while qel, qel.old-12 and
// qel.old-12a stay.
std::size_t prune_stepped_aside(const std::filesystem::path& keep) {
  const std::string name = keep.filename().native();
  // The last mark counts, so a program whose own name contains ".old-" still yields its full name
  // as the prefix. Without a mark, or with nothing before it, no file is touched.
  const auto mark = name.rfind(".old-");
  if (mark == std::string::npos || mark == 0) return 0;
  // 5 is the length of ".old-", so the prefix ends just before the counter.
  const std::string prefix = name.substr(0, mark + 5);
  auto counter_only = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::size_t gone = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(keep.parent_path(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string other = it->path().filename().native();
    if (other == name || !other.starts_with(prefix) || !counter_only(std::string_view(other).substr(prefix.size())))
      continue;
    // A separate error code keeps one failed deletion from ending the walk, whose condition tests
    // `ec`.
    std::error_code rm;
    if (it->is_regular_file(rm) && std::filesystem::remove(it->path(), rm)) ++gone;
  }
  return gone;
}

// The cheap comparisons with the records come before the keys are loaded and the binary is read.
// Only an unreadable binary gives the failure text; every other ending is a verdict.
qel::Result<Verified, std::string> verify_staged(const std::filesystem::path& dir, const std::filesystem::path& keys) {
  auto staged = read_staged_release(dir);
  if (!staged) return ApplyOutcome{apply::NothingStaged{}};
  const wire::SignedRelease& env =
      std::visit([](const auto& v) -> const wire::SignedRelease& { return v.release; }, *staged);
  const std::uint64_t version = staged_release_version(dir).value_or(0);
  const std::string product = staged_product_version(env).value_or("");

  if (auto state = read_applied_state(dir)) {
    // Only the exact version is barred: after 12 was rolled back, 12 is refused but 13 may go on.
    if (auto* rb = std::get_if<wire::applied::RolledBack>(&state->v); rb && rb->quarantine_version == version)
      return ApplyOutcome{apply::Quarantined{version}};
    // While 12 is on trial, a staged 12 or 11 counts as current and is not swapped in again.
    if (auto* p = std::get_if<wire::applied::AppliedPending>(&state->v); p && p->version >= version)
      return ApplyOutcome{apply::AlreadyCurrent{version, product}};
  }
  if (auto applied = read_applied_version(dir); applied && *applied >= version)
    return ApplyOutcome{apply::AlreadyCurrent{version, product}};

  // The floor is 0 because the staged version was already compared with the applied one above;
  // with this floor a release must still carry version 1 or higher.
  auto trusted = uv::load_trusted_keys(keys, 0, platform::clock::now_ms());
  if (trusted.keys.empty()) return ApplyOutcome{apply::Rejected{"release-keys.json unprovisioned (no trusted keys)"}};

  std::string artifact;
  uv::VerifyResult<uv::ArtifactCompat> compat;
  // A single release is tied to a platform only by the stamp beside it, whereas a set is matched
  // through its own entry for this platform.
  if (std::holds_alternative<StagedSingle>(*staged)) {
    auto stamp = read_staged_platform(dir);
    if (!stamp)
      return ApplyOutcome{apply::Rejected{
          "staged single release has no platform stamp (pre-v0.3.2 / peer-propagated) \u2014 refusing a "
          "platform-blind single; re-fetch with `qel update fetch` on v0.3.2+ (stages a platform-safe update set)"}};
    if (*stamp != uv::platform_key)
      return ApplyOutcome{apply::Rejected{"staged single targets platform " + *stamp + ", not this node's " +
                                          std::string(uv::platform_key) +
                                          " \u2014 re-fetch with `qel update fetch` on v0.3.2+ (platform-safe "
                                          "update set)"}};
    auto bytes = read_staged_artifact_bin(dir);
    if (!bytes) return std::unexpected("staged artifact: " + bytes.error().text);
    artifact = std::move(*bytes);
    compat = uv::verify_release_and_artifact(uv::running_abi, env, artifact, trusted);
  } else {
    auto bytes = read_staged_artifact(dir, uv::platform_key);
    if (!bytes) return std::unexpected("staged artifact for " + std::string(uv::platform_key) + ": " + bytes.error().text);
    artifact = std::move(*bytes);
    compat = uv::verify_set_and_artifact(uv::running_abi, wire::SignedUpdateSet::of(env), uv::platform_key, artifact,
                                         trusted);
  }
  if (!compat) return ApplyOutcome{apply::Rejected{compat.error().text()}};
  // The apply restarts only the brain and leaves the running broker in place, so a release that
  // needs a different broker ends here.
  if (compat->verdict != uv::CompatVerdict::BrainOnly) return ApplyOutcome{apply::Refused{compat->verdict}};
  // Hands on the very bytes that were verified, so the swap does not read the staged file again.
  return StagedApply{product, std::move(artifact), version};
}

qel::Result<void, std::string> apply_pending(const std::filesystem::path& dir, const std::filesystem::path& exe,
                                             std::uint64_t version, std::string_view artifact) {
  const auto rollback = rollback_path(exe, version);
  std::error_code ec;
  std::filesystem::remove(rollback, ec);
  // Read before the swap and kept in the pending record as the version that came before; none on a
  // node with no applied version.
  const auto prior = read_applied_version(dir);
  if (::rename(exe.c_str(), rollback.c_str()) != 0)
    return std::unexpected("step current binary aside: " + platform::from_errno(errno).text);
  // Durable and executable: a torn or non-executable program at this path would keep
  // the next brain, and the next daemon start, from running at all.
  if (auto w = platform::fs::write_executable_atomic(exe, artifact); !w) {
    (void)::rename(rollback.c_str(), exe.c_str());
    // The old binary has been renamed back by now, so that the executable's path is not left
    // empty.
    return std::unexpected("land new binary (rolled back): " + w.error().text);
  }
  (void)write_applied_state(dir, wire::AppliedRecord{wire::applied::AppliedPending{
                                     version, lossy(rollback), platform::clock::now_ms(), prior}});
  (void)write_last_outcome(dir, "apply-pending");
  // The swap stands even if a record could not be written. applied.json is not touched here, since
  // the new version is only pending.
  return {};
}

// The waits add up to 3 seconds, plus the time the attempts take, and block the calling thread.
qel::Result<client::BrokerClient, platform::IoError> connect_broker_patiently(std::string_view pipe) {
  platform::IoError last = platform::io_error(platform::IoKind::NotFound, "no attempt");
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto b = client::BrokerClient::connect(pipe, platform::clock::now_ms());
    if (b) return b;
    last = b.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unexpected(last);
}

ApplyOutcome apply_via_broker(const std::filesystem::path& dir, const std::filesystem::path& keys,
                              const std::filesystem::path& exe, std::string_view pipe) {
  auto checked = verify_staged(dir, keys);
  if (!checked) return apply::Failed{checked.error()};
  if (auto* verdict = std::get_if<ApplyOutcome>(&*checked)) return *verdict;
  auto& staged = std::get<StagedApply>(*checked);
  // Connecting comes before the swap, so an unreachable broker leaves the executable and the
  // records unchanged.
  auto broker = connect_broker_patiently(pipe);
  if (!broker) return apply::Failed{"broker connect: " + broker.error().text};
  if (auto swapped = apply_pending(dir, exe, staged.version, staged.artifact); !swapped)
    return apply::Failed{swapped.error()};
  if (auto r = client::request_brain_restart(*broker); !r)
    return apply::Failed{"binary swapped to v" + std::to_string(staged.version) +
                         ", but the brain-restart trigger failed: " + r.error().text +
                         " \u2014 the broker and every hosted endpoint are intact; retry `qel update apply` (an older "
                         "broker that predates the restart verb needs a one-time manual daemon restart to run the "
                         "new code)"};
  return apply::Applied{staged.version, staged.product_version};
}

// Needs no broker and restarts nothing, hence Installed rather than Applied. The pending record is
// the same one the broker path leaves.
ApplyOutcome apply_offline(const std::filesystem::path& dir, const std::filesystem::path& keys,
                           const std::filesystem::path& exe) {
  auto checked = verify_staged(dir, keys);
  if (!checked) return apply::Failed{checked.error()};
  if (auto* verdict = std::get_if<ApplyOutcome>(&*checked)) return *verdict;
  auto& staged = std::get<StagedApply>(*checked);
  if (auto swapped = apply_pending(dir, exe, staged.version, staged.artifact); !swapped)
    return apply::Failed{swapped.error()};
  return apply::Installed{staged.version, staged.product_version};
}

// Restarts the brain without swapping anything. A result of false is not an error: the broker
// answered but did not honour the request.
qel::Result<bool, std::string> restart_brain_in_place(std::string_view pipe) {
  auto broker = connect_broker_patiently(pipe);
  if (!broker) return std::unexpected("broker connect: " + broker.error().text);
  auto r = client::request_brain_restart(*broker);
  if (!r) return std::unexpected("brain-restart trigger: " + r.error().text);
  return *r;
}

}  // namespace qel::client::selfupdate
