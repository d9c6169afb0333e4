#include "cli/route/roster_identity.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "cli/core/output.hpp"
#include "platform/fs/open_dir.hpp"
#include "platform/proc/proc.hpp"
#include "platform/settings.hpp"
#include "proto/text.hpp"
#include "store/perch/caller_index.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/db/probe.hpp"

namespace qel::cli::roster {

namespace {

constexpr std::size_t max_ancestors = 40;

std::optional<std::string> env_present(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !proto::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A recorded pid counts while it is still the process the perch recorded (not a
// recycled id); a record without the process's start counts it while it can be opened.
bool still_recorded_process(std::uint32_t pid, const std::optional<std::uint64_t>& started_at) {
  return platform::proc::recorded_process_runs(pid, started_at);
}

// Whether a stored record can hold one of `pids` as its pid or parent_pid. The reader
// takes a pid only as a plain integer (no sign, fraction, exponent or leading zero), so
// some integer outside the record's strings must spell it. In an object written without
// escapes every key is spelled out too, and only an integer right after the key "pid" or
// "parent_pid" counts (a count of 1 does not make pid 1 a match); in any other text
// (the array form, an escape anywhere) every integer does.
bool may_hold_pid(std::string_view text, const std::vector<std::uint32_t>& pids) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  const std::size_t first = text.find_first_not_of(" \n\t\r");
  const bool keyed = first != std::string_view::npos && text[first] == '{' &&
                     text.find('\\') == std::string_view::npos;
  enum class After { Other, PidKey, PidColon } after = After::Other;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t open = i;
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      const std::string_view body = text.substr(open + 1, std::min(i, text.size()) - open - 1);
      after = body == "pid" || body == "parent_pid" ? After::PidKey : After::Other;
      ++i;
    } else if (space(c)) {
      ++i;
    } else if (c == ':') {
      after = after == After::PidKey ? After::PidColon : After::Other;
      ++i;
    } else if (digit(c)) {
      std::size_t end = i;
      std::uint64_t v = 0;
      while (end < text.size() && digit(text[end])) {
        if (v <= 0xFFFFFFFFu) v = v * 10 + static_cast<std::uint64_t>(text[end] - '0');
        ++end;
      }
      if ((!keyed || after == After::PidColon) && v <= 0xFFFFFFFFu &&
          std::find(pids.begin(), pids.end(), static_cast<std::uint32_t>(v)) != pids.end())
        return true;
      after = After::Other;
      i = end;
    } else {
      after = After::Other;
      ++i;
    }
  }
  return false;
}

// Whether a stored record can carry `value` as one of its texts: with no escape in it,
// every text is spelled out between quotes.
bool may_hold_text(std::string_view text, std::string_view value) {
  if (text.find('\\') != std::string_view::npos) return true;
  return text.find("\"" + std::string(value) + "\"") != std::string_view::npos;
}

// The record of the perch `name` under `dir` when its stored text passes `may_match`.
// Only text that passes is parsed; a file that cannot be read at once, or does not
// parse, goes through the full read and its retries, as every record did before.
std::optional<store::InfoJson> read_if(const platform::fs::OpenDir& dir, const std::string& name,
                                       const std::function<bool(std::string_view)>& may_match) {
  auto text = dir.read_state_file_if(name + "/info.json", may_match);
  if (!text) {
    if (text.error().kind == platform::IoKind::NotFound) return std::nullopt;
    return store::info_json::read(dir.path() / name);
  }
  if (!*text) return std::nullopt;
  if (platform::fs::is_utf8(**text))
    if (auto rec = store::info_json::parse(**text)) return std::move(*rec);
  return store::info_json::read(dir.path() / name);
}

// The first record, top-level perches in listing order each followed by its nested
// ones, whose session_id is `session`.
std::optional<std::string> match_session(const std::string& session) {
  auto vunery = platform::fs::OpenDir::open(store::perch::vunery_dir());
  if (!vunery) return std::nullopt;
  const auto names = vunery->subdirs();
  const std::function<bool(std::string_view)> may = [&](std::string_view text) {
    return may_hold_text(text, session);
  };
  for (const auto& name : names) {
    if (auto info = read_if(*vunery, name, may); info && info->session_id == session) return info->id;
    auto nested = vunery->sub(name + "/nested");
    if (!nested) continue;
    for (const auto& kid : nested->subdirs())
      if (auto info = read_if(*nested, kid, may); info && info->session_id == session) return info->id;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint32_t> ancestor_pids() {
  std::vector<std::uint32_t> chain;
  std::uint32_t cur = static_cast<std::uint32_t>(::getpid());
  // Parent by parent: one stat read per step, not a scan of every process; this
  // process's own parent needs none.
  while (chain.size() < max_ancestors) {
    auto up = chain.empty() ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(::getppid()))
                            : platform::proc::parent_of(cur);
    if (!up) break;
    std::uint32_t parent = *up;
    if (parent == 0 || std::find(chain.begin(), chain.end(), parent) != chain.end()) break;
    chain.push_back(parent);
    cur = parent;
  }
  return chain;
}

namespace {

// Records' candidates: (id, pid) for a pid and for a parent_pid, when each is an
// ancestor's and that process is there.
using Hits = std::vector<std::pair<std::string, std::uint32_t>>;

}  // namespace

// The perches as listed and each one's record as read; which records hold an ancestor
// is judged afterwards.
struct Plan {
  // A record's text as read: none when there is no record, or to be read again in full
  // when the quick read could not take it.
  struct Slot {
    enum class Kind : std::uint8_t { Absent, Text, Reread } kind = Kind::Absent;
    std::string text;
  };
  std::optional<platform::fs::OpenDir> vunery;
  std::vector<std::string> names;
  std::vector<Slot> slots;  // one per name

  void list() {
    if (auto d = platform::fs::OpenDir::open(store::perch::vunery_dir())) {
      vunery.emplace(std::move(*d));
      names = vunery->subdirs();
    }
    slots.resize(names.size());
  }
  void read_all() {
    if (!vunery) return;
    for (std::size_t i = 0; i < names.size(); ++i) {
      Slot& slot = slots[i];
      if (!platform::fs::is_utf8(names[i])) continue;
      // Kept, and not yet wanted: the file's kind is asked only of a record that may
      // match, when it is read again.
      const std::function<bool(std::string_view)> keep = [&](std::string_view text) {
        slot.text.assign(text);
        return false;
      };
      try {
        auto got = vunery->read_state_file_if(names[i] + "/info.json", keep);
        if (got) slot.kind = Slot::Kind::Text;
        else if (got.error().kind != platform::IoKind::NotFound) slot.kind = Slot::Kind::Reread;
      } catch (...) {
        slot.kind = Slot::Kind::Reread;  // read again, in full, when judged
      }
    }
  }
  // The candidates, in listing order: (id, pid) for a record's pid and for its
  // parent_pid, when each is one of `ancestors` and that process is there. Only a
  // record whose text spells an ancestor's pid is read again and parsed, so the cost
  // per endpoint stays one small read.
  Hits candidates(const std::vector<std::uint32_t>& ancestors) const {
    auto is_ancestor = [&](std::uint32_t pid) {
      return std::find(ancestors.begin(), ancestors.end(), pid) != ancestors.end();
    };
    const std::function<bool(std::string_view)> may = [&](std::string_view text) {
      return may_hold_pid(text, ancestors);
    };
    Hits out;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Slot& slot = slots[i];
      if (slot.kind == Slot::Kind::Absent || (slot.kind == Slot::Kind::Text && !may(slot.text))) continue;
      auto info = read_if(*vunery, names[i], may);
      if (!info) continue;
      if (const std::uint32_t* pid = info->pid.number();
          pid && is_ancestor(*pid) && still_recorded_process(*pid, info->pid_started_at))
        out.emplace_back(info->id, *pid);
      if (info->parent_pid && is_ancestor(*info->parent_pid) && platform::proc::can_open(*info->parent_pid))
        out.emplace_back(info->id, *info->parent_pid);
    }
    return out;
  }
};

namespace {

// The nearest ancestor that records name decides: one endpoint is the caller; two or
// more are none, said once per process.
std::optional<std::string> judge(std::uint32_t ancestor, const std::vector<std::string>& ids) {
  if (ids.size() == 1) return ids.front();
  static std::once_flag warned;
  std::call_once(warned, [&] {
    std::string joined;
    for (std::size_t i = 0; i < ids.size(); ++i) joined += (i ? ", " : "") + ids[i];
    const std::string pid = std::to_string(ancestor);
    proto::oneline::emit("SELF_DETECT_AMBIGUOUS:" + pid + ": endpoints " + joined + " all record process " + pid +
                         " as their owner, so this session cannot tell which one it is and will not guess. Messages "
                         "carry the id you pass to --from. Bind each endpoint from its own session to make the sender "
                         "resolvable.");
  });
  return std::nullopt;
}

// What the caller index answers. Outer none: it cannot (there is none, it is not
// current, or a line it gave named a record that does not hold its key, which marks it
// stale); the scan then answers. Inner none: no endpoint is the caller.
using Indexed = std::optional<std::optional<std::string>>;

const std::function<bool(std::string_view)>& any_text() {
  static const std::function<bool(std::string_view)> any = [](std::string_view) { return true; };
  return any;
}

Indexed session_from_index(const std::string& session) {
  const auto home = store::perch::home_dir();
  auto index = store::caller_index::Snapshot::open(home);
  if (!index) return std::nullopt;
  const auto rels = index->by_session(session);
  if (rels.empty()) return std::optional<std::string>{};
  // The first in listing order is the one the scan would find first.
  const auto& rel = rels.front();
  auto vunery = platform::fs::OpenDir::open(store::perch::vunery_dir());
  if (!vunery) return std::nullopt;
  std::optional<store::InfoJson> info;
  if (!rel.kid) info = read_if(*vunery, rel.top, any_text());
  else if (auto nested = vunery->sub(rel.top + "/nested")) info = read_if(*nested, *rel.kid, any_text());
  if (info && info->session_id == session) return std::optional<std::string>(info->id);
  store::caller_index::mark_stale(home);
  return std::nullopt;
}

Indexed ancestry_from_index(const std::vector<std::uint32_t>& ancestors) {
  const auto home = store::perch::home_dir();
  auto index = store::caller_index::Snapshot::open(home);
  if (!index) return std::nullopt;
  std::optional<platform::fs::OpenDir> vunery;
  for (std::uint32_t ancestor : ancestors) {
    std::vector<std::string> ids;
    for (const auto& name : index->by_pid(ancestor)) {
      if (!platform::fs::is_utf8(name)) continue;  // as the scan, which never reads such a name
      if (!vunery) {
        auto d = platform::fs::OpenDir::open(store::perch::vunery_dir());
        if (!d) return std::nullopt;
        vunery.emplace(std::move(*d));
      }
      auto info = read_if(*vunery, name, any_text());
      const std::uint32_t* pid = info ? info->pid.number() : nullptr;
      const bool by_pid = pid && *pid == ancestor;
      const bool by_parent = info && info->parent_pid == ancestor;
      if (!by_pid && !by_parent) {
        store::caller_index::mark_stale(home);
        return std::nullopt;
      }
      const bool hit = (by_pid && still_recorded_process(ancestor, info->pid_started_at)) ||
                       (by_parent && platform::proc::can_open(ancestor));
      if (hit && std::find(ids.begin(), ids.end(), info->id) == ids.end()) ids.push_back(info->id);
    }
    if (!ids.empty()) return judge(ancestor, ids);
  }
  return std::optional<std::string>{};
}

// A lookup that had to scan builds the index for the next one, once it has its answer.
struct BuildAfterScan {
  bool wanted = false;
  ~BuildAfterScan() {
    if (!wanted) return;
    try {
      (void)store::caller_index::rebuild(store::perch::home_dir());
    } catch (...) {
      // Out of memory: the next lookup scans and tries again.
    }
  }
};

}  // namespace

std::optional<std::string> scan_perches() {
  const auto ancestors = ancestor_pids();
  if (ancestors.empty()) return std::nullopt;
  Plan plan;
  plan.list();
  plan.read_all();
  const Hits candidates = plan.candidates(ancestors);
  for (std::uint32_t ancestor : ancestors) {
    std::vector<std::string> ids;
    for (const auto& [id, pid] : candidates) {
      if (pid == ancestor && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    if (!ids.empty()) return judge(ancestor, ids);
  }
  return std::nullopt;
}

std::optional<std::string> roster_identity() {
  auto probe = store::registry::probe_begin("roster.identity", "none");
  BuildAfterScan build;
  if (auto session = env_present("VUN_SESSION_ID")) {
    auto known = session_from_index(*session);
    build.wanted = !known;
    if (auto id = known ? *known : match_session(*session)) {
      probe.end("outcome=resolved producer=session_match");
      return id;
    }
  }
  if (auto agent = platform::settings::text(platform::settings::Key::AgentId)) {
    probe.end("outcome=resolved producer=agent_env");
    return agent;
  }
  if (auto endpoint = platform::settings::text(platform::settings::Key::EndpointId)) {
    if (store::info_json::read(store::perch::endpoint_dir(*endpoint))) {
      probe.end("outcome=resolved producer=endpoint_env");
      return endpoint;
    }
  }
  probe.line("producer=ancestry_started");
  std::optional<std::string> found;
  const auto ancestors = ancestor_pids();
  if (auto known = ancestors.empty() ? Indexed(std::optional<std::string>{}) : ancestry_from_index(ancestors)) {
    found = *known;
  } else {
    build.wanted = true;
    found = scan_perches();
  }
  probe.end(std::string("outcome=") + (found ? "resolved" : "not_found") + " producer=ancestry_returned");
  return found;
}

}  // namespace qel::cli::roster
