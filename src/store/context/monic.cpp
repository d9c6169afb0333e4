/*
 * Keeps an endpoint's monics as files in its git worktree and finds those whose triggers match a
 * text. Functions given a ContextStore reach the files through monics_dir, which checks the
 * endpoint id and puts the worktree in place; writes and removals there end in a commit. The
 * matching functions given a bare root go through load_sorted, which reads the directory as it
 * stands and leaves git alone. Cloning picks its monics from the committed branch, so a source
 * file not yet committed is not chosen.
 */
#include "store/context/monic.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "platform/fs/fs.hpp"
#include "platform/utf8.hpp"
#include "proto/text.hpp"
#include "store/git/git.hpp"

namespace qel::store::monic {

namespace {

namespace fs = std::filesystem;
namespace cs = contextstore;

constexpr std::string_view kPrefix = "monics/";

std::optional<Monic> read_file(const Path& p) {
  auto text = platform::fs::read_file(p);
  if (!text) return std::nullopt;
  return read_monic_document(*text);
}

bool regular_file(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_regular_file(ec);
}

// The committed monic paths of the endpoint's branch ("monics/<id>"), `only` alone
// when given.
StoreResult<std::vector<std::string>> committed(const ContextStore& store, std::string_view endpoint,
                                                const std::optional<std::string>& only) {
  std::vector<std::string> out;
  // An endpoint without a branch has no monics rather than an error, and the tree is listed once
  // the branch is known to exist.
  QEL_TRY(present, git::has_branch(store.seed, cs::agent_branch(endpoint)));
  if (!present) return out;
  QEL_TRY(files, git::list_tree_files(store.seed, cs::agent_branch(endpoint)));
  for (auto& f : files)
    if (f.starts_with(kPrefix) && (!only || f == *only)) out.push_back(std::move(f));
  return out;
}

// One matching trigger of the asked kind is enough. A monic with an empty trigger list matches
// nothing.
bool any_trigger(const Monic& m, TriggerKind kind, std::string_view text) {
  return std::any_of(m.triggers.begin(), m.triggers.end(), [&](const Trigger& t) {
    return t.kind == kind && trigger_matches(t.pattern, t.regex, text);
  });
}

bool valid_id(std::string_view id) { return static_cast<bool>(check_id(id)); }

}  // namespace

StoreResult<void> check_id(std::string_view id) { return cs::check_id(id); }

Path monics_dir_at(const Path& root, std::string_view endpoint) { return cs::agent_dir(root, endpoint) / "monics"; }

StoreResult<Path> monics_dir(const ContextStore& store, std::string_view endpoint) {
  // The id becomes part of a branch name and a directory path below, so it is checked before
  // either is built.
  QEL_TRY_VOID(check_id(endpoint));
  QEL_TRY_VOID(git::ensure_worktree(store.seed, cs::agent_branch(endpoint), cs::agent_dir(store.root, endpoint)));
  return monics_dir_at(store.root, endpoint);
}

StoreResult<Path> monic_file(const ContextStore& store, std::string_view endpoint, std::string_view id) {
  // Checked before monics_dir runs, so a bad monic id leaves no new worktree behind; it becomes a
  // file name on the last line.
  QEL_TRY_VOID(check_id(id));
  QEL_TRY(dir, monics_dir(store, endpoint));
  return dir / std::string(id);
}

// Keeps a file that is no monic as a name with none, so that callers can still see it. A directory
// that cannot be opened gives an empty list, and a listing error midway ends the loop with the
// entries found so far.
StoreResult<std::vector<std::pair<std::string, std::optional<Monic>>>> load_entries(const ContextStore& store,
                                                                                   std::string_view endpoint) {
  QEL_TRY(dir, monics_dir(store, endpoint));
  std::vector<std::pair<std::string, std::optional<Monic>>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!regular_file(*it) || !platform::utf8::is_valid_utf8(name)) continue;
    out.emplace_back(name, read_file(it->path()));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<Monic> load_sorted(const Path& root, std::string_view endpoint) {
  std::vector<Monic> out;
  // monics_dir_at does not check the id itself, and this road does not go through monics_dir, so
  // the check is made here.
  if (!valid_id(endpoint)) return out;
  std::error_code ec;
  fs::directory_iterator it(monics_dir_at(root, endpoint), ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (regular_file(*it))
      if (auto m = read_file(it->path())) out.push_back(std::move(*m));
  std::sort(out.begin(), out.end(), [](const Monic& a, const Monic& b) { return a.id < b.id; });
  return out;
}

StoreResult<std::optional<Monic>> load_one(const ContextStore& store, std::string_view endpoint,
                                           std::string_view id) {
  QEL_TRY(path, monic_file(store, endpoint, id));
  return read_file(path);
}

StoreResult<bool> exists(const ContextStore& store, std::string_view endpoint, std::string_view id) {
  QEL_TRY(path, monic_file(store, endpoint, id));
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

StoreResult<Monic> write_monic(const ContextStore& store, std::string_view endpoint, std::string_view id,
                               std::vector<Trigger> triggers, std::string_view text, std::uint64_t set_ms,
                               MonicOrigin origin) {
  QEL_TRY(path, monic_file(store, endpoint, id));
  Monic m{std::string(id), std::move(triggers), std::string(text), set_ms, origin};
  // Git does not track empty directories, so a worktree without monics may lack this one.
  QEL_TRY_VOID(platform::fs::create_dirs(path.parent_path()));
  QEL_TRY_VOID(platform::fs::write_file_atomic(path, monic_document(m), false));
  QEL_TRY_VOID(cs::commit_agent_change(store, endpoint, "monic: " + m.id));
  return m;
}

StoreResult<bool> remove_monic(const ContextStore& store, std::string_view endpoint, std::string_view id) {
  QEL_TRY(path, monic_file(store, endpoint, id));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  // remove returns false with no error when the file vanished after the test above; that counts as
  // removed and goes on to the commit.
  if (!fs::remove(path, ec) && ec) return std::unexpected(platform::from_errno(ec.value()));
  QEL_TRY_VOID(cs::commit_agent_change(store, endpoint, "monic removed: " + std::string(id)));
  return true;
}

StoreResult<std::optional<std::string>> upsert_monic(const ContextStore& store, std::string_view endpoint,
                                                     std::string_view peer, std::string_view text,
                                                     std::uint64_t now_ms) {
  QEL_TRY_VOID(check_id(peer));
  QEL_TRY(entries, load_entries(store, endpoint));
  // The match follows trigger_matches, so a literal sender trigger bob also covers the peer bobby:
  // the stored text is returned and no monic is written. Entries that could not be read are passed
  // over.
  for (const auto& [name, m] : entries)
    if (m && any_trigger(*m, TriggerKind::Sender, peer)) return std::optional<std::string>(m->text);
  // The peer's id serves as the monic's id and as its one literal sender pattern.
  QEL_TRY_VOID(write_monic(store, endpoint, peer, {Trigger{TriggerKind::Sender, std::string(peer), false}}, text,
                           now_ms, MonicOrigin::KnockApprove));
  return std::optional<std::string>();
}

StoreResult<std::vector<std::pair<std::string, bool>>> clone_monics(const ContextStore& store, std::string_view source,
                                                                    std::string_view target,
                                                                    const std::optional<std::string>& id,
                                                                    bool overwrite) {
  QEL_TRY_VOID(check_id(source));
  QEL_TRY_VOID(check_id(target));
  if (source == target)
    return std::unexpected(platform::io_error(platform::IoKind::InvalidInput,
                                              "cannot clone monics from " + std::string(source) + " onto itself"));
  std::optional<std::string> only;
  if (id) {
    QEL_TRY_VOID(check_id(*id));
    // For id a this is monics/a, the form in which committed compares tree paths; without an id
    // both lists below hold all monics.
    only = std::string(kPrefix) + *id;
  }
  QEL_TRY(from, committed(store, source, only));
  QEL_TRY(have, committed(store, target, only));
  const std::set<std::string> held(have.begin(), have.end());
  std::set<std::string> copy;
  std::vector<std::pair<std::string, bool>> out;
  // Say the source has a and b and the target has b. Without overwrite, b goes to out as (b, true)
  // and copy holds monics/a; with overwrite, copy holds both and out starts empty.
  for (const auto& p : from) {
    if (!overwrite && held.contains(p)) out.emplace_back(p.substr(kPrefix.size()), true);
    else copy.insert(p);
  }
  const std::string message = "monic clone from " + std::string(source);
  QEL_TRY(copied, cs::copy_agent_files(
                      store, source, target, [&](std::string_view p) { return copy.contains(std::string(p)); },
                      message));
  bool listed = false;
  for (const auto& p : copied) {
    if (!p.starts_with(kPrefix)) continue;
    const std::string mid = p.substr(kPrefix.size());
    QEL_TRY(m, load_one(store, target, mid));
    // The stamp goes through the parsed record, so an older one-peer file is also rewritten in the
    // current form. A file that does not parse stays as copied and is still reported with false.
    if (m && m->origin != MonicOrigin::Clone) {
      m->origin = MonicOrigin::Clone;
      QEL_TRY(path, monic_file(store, target, mid));
      QEL_TRY_VOID(platform::fs::write_file_atomic(path, monic_document(*m), false));
    }
    out.emplace_back(mid, false);
    listed = true;
  }
  // The stamps changed files after the copy, so they are committed on their own; with no monic
  // copied there is nothing to commit.
  if (listed) QEL_TRY_VOID(cs::commit_agent_change(store, target, message + ": origin stamped"));
  std::sort(out.begin(), out.end());
  return out;
}

bool trigger_matches(std::string_view pattern, bool regex, std::string_view text) {
  if (regex) {
    // RE2 runs in time linear in the text, whatever a peer's pattern holds.
    RE2::Options opts;
    // Bad patterns are expected input here and end as no match, so RE2 is kept from logging each
    // one.
    opts.set_log_errors(false);
    RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
    return re.ok() && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
  }
  if (pattern.empty()) return true;
  return proto::text::to_lower(text).find(proto::text::to_lower(pattern)) != std::string::npos;
}

std::optional<std::string> mnemonics_json(const Path& root, std::string_view endpoint, std::string_view sender,
                                          std::string_view body) {
  // A sender that is no valid id skips the sender triggers, but the body is still tried against
  // the content and json triggers. A monic that matches in several ways is kept once.
  const bool sender_valid = valid_id(sender);
  std::vector<Monic> kept;
  for (auto& m : load_sorted(root, endpoint))
    if ((sender_valid && any_trigger(m, TriggerKind::Sender, sender)) || any_trigger(m, TriggerKind::Content, body) ||
        any_trigger(m, TriggerKind::Json, body))
      kept.push_back(std::move(m));
  if (kept.empty()) return std::nullopt;
  return to_compact(kept);
}

bool has_sender_monic(const Path& root, std::string_view endpoint, std::string_view sender) {
  // Without this test an empty literal pattern would match a sender that is no valid id.
  if (!valid_id(sender)) return false;
  const auto all = load_sorted(root, endpoint);
  return std::any_of(all.begin(), all.end(), [&](const Monic& m) { return any_trigger(m, TriggerKind::Sender, sender); });
}

std::vector<Monic> matching_for_kind(const Path& root, std::string_view endpoint, TriggerKind kind,
                                     const std::optional<std::string>& text) {
  std::vector<Monic> out;
  // No text means nothing matches, not even an empty pattern; an empty text is still tested.
  if (!text) return out;
  for (auto& m : load_sorted(root, endpoint))
    if (any_trigger(m, kind, *text)) out.push_back(std::move(m));
  return out;
}

std::string trigger_kinds_help() {
  struct Row {
    TriggerKind kind;
    std::string_view description;
  };
  // Kept by hand: a new TriggerKind shows up in the help once it has a row here.
  static constexpr Row rows[] = {{TriggerKind::Sender, "the proven sender id"},
                                 {TriggerKind::Content, "the message body"},
                                 {TriggerKind::Json, "a custom payload"},
                                 {TriggerKind::UserInput, "what you type"},
                                 {TriggerKind::AgentOutput, "what the agent writes"}};
  std::string out = "Trigger kinds:\n";
  for (const auto& r : rows)
    out += "  " + std::string(spelling_of(r.kind)) + " \u2014 " + std::string(r.description) + " (evaluated today)\n";
  return out;
}

// With first monics/a, x, monics/a and second x, monics/a the result is a, a: x is held but lacks
// the prefix.
std::vector<std::string> common_monic_names(const std::vector<std::string>& first,
                                            const std::vector<std::string>& second) {
  std::vector<std::string> out;
  constexpr std::string_view kPrefix = "monics/";
  for (const auto& name : first) {
    if (std::find(second.begin(), second.end(), name) == second.end()) continue;
    if (name.starts_with(kPrefix)) out.push_back(name.substr(kPrefix.size()));
  }
  return out;
}

}  // namespace qel::store::monic
