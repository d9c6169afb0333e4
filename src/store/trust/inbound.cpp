/*
 * Stores a firewall verdict together with the process id and executable path it belongs to, and
 * words it for the user. A reader gets the verdict back only while the process with that id still
 * runs from that path; otherwise it counts as Unknown. Wording a verdict touches no file, so it
 * works equally on a fresh verdict and a loaded one.
 */
#include "store/trust/inbound.hpp"

#include <unistd.h>

#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/trust_files.hpp"
#include "store/util/util.hpp"

namespace qel::store::inbound {

namespace {

// Folds only A to Z, whatever the locale; other bytes, such as those of accented letters in UTF-8,
// must match exactly.
bool ascii_case_eq(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

}  // namespace

std::filesystem::path record_path() { return perch::identity_dir() / "inbound.json"; }

void record_verdict(std::string_view exe_path, const InboundVerdict& verdict) {
  // The id is the calling process's own, so the daemon itself must make this call. exe_path has to
  // be the path image_path reports for it, ASCII case aside, or load_verdict drops the record.
  InboundRecord rec{static_cast<std::uint32_t>(::getpid()), std::string(exe_path), verdict};
  const auto path = record_path();
  (void)platform::fs::create_dirs(path.parent_path());
  (void)save_state(path, inbound_record_text(rec), false);
}

std::optional<InboundRecord> load_verdict() {
  auto text = trust_files::read_utf8(record_path());
  if (!text) return std::nullopt;
  auto rec = parse_inbound_record(*text);
  if (!rec) return std::nullopt;
  // The system can reuse a process id after the daemon exits. If the record says 4100 and 4100 is
  // now a shell, the paths differ and the record is ignored.
  auto image = platform::proc::image_path(rec->binder_pid);
  if (!image || !ascii_case_eq(*image, rec->binder_path)) return std::nullopt;
  return std::move(*rec);
}

InboundVerdict verdict_or_unknown() {
  auto rec = load_verdict();
  if (!rec) return InboundVerdict::Unknown{};
  return rec->verdict;
}

std::optional<std::string> verdict_warning(const InboundVerdict& verdict) {
  using V = InboundVerdict;
  if (auto* m = std::get_if<V::Missing>(&verdict.value))
    return "warning: no firewall rule admits inbound UDP to the qel daemon \xE2\x80\x94 "
           "joins/pairing toward this node may be silently blocked (the NO_SEED_HOLDER shape). "
           "Fix:\n  " + m->fix + "\n";
  if (auto* p = std::get_if<V::PathMismatch>(&verdict.value))
    return "warning: the qel firewall rule admits a DIFFERENT binary than the running daemon, so "
           "inbound UDP is blocked despite the rule existing.\n  rule admits: " + p->rule_path +
           "\n  daemon runs:  " + p->running_path + "\nFix:\n  " + p->fix + "\n";
  if (auto* b = std::get_if<V::Blocked>(&verdict.value))
    return "warning: " + b->firewall +
           " is active and does not admit inbound UDP to the port this daemon bound \xE2\x80\x94 "
           "joins/pairing toward this node may be silently blocked. Fix:\n  " + b->fix + "\n";
  // Worded as a note, not a warning: the ruleset could not be read, so a block is possible but not
  // established.
  if (auto* u = std::get_if<V::Unverified>(&verdict.value))
    return "note: " + u->firewall +
           " is active and qel could not read its ruleset (it needs root), so inbound UDP to this "
           "daemon is unverified \xE2\x80\x94 not known blocked, not known open. Check:\n  " +
           u->check + "\n";
  // An alternative added to InboundVerdict ends up here with no compile error, so it stays silent
  // until it gets a branch above.
  return std::nullopt;
}

}  // namespace qel::store::inbound
