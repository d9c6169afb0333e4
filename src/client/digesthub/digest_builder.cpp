#include "client/digesthub/digest_builder.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <unordered_map>

#include "live/history.hpp"
#include "platform/fs/fs.hpp"
#include "proto/addr.hpp"
#include "proto/oneline.hpp"
#include "runtime/launch/templates.hpp"
#include "runtime/registry/registry.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/iolog/perch_logs.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/util/store_enums.hpp"

namespace qel::client::digesthub {

namespace pj = live::projection;
using pj::ProjectionItem;
using pj::RecordItem;

namespace {

constexpr std::size_t kSessions = 5;
constexpr auto kExtractorBudget = std::chrono::seconds(30);

// Calls `each` with every line of `text` and its number, split at line feeds, one
// trailing carriage return removed: the lines stay views into the text, which a digest
// log of many megabytes makes worth sparing a copy of.
template <class F>
void for_each_line(std::string_view s, F&& each) {
  for (std::size_t n = 0; !s.empty(); ++n) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    each(line, n);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The first dropped line of a build, and how many were dropped.
struct Dropped {
  std::size_t count = 0;
  std::optional<std::string> session;
  std::size_t first_line = 0;
  std::string reason;

  void add(std::size_t line_number, const pj::ContractError& e, const std::optional<std::string>& in_session) {
    if (count++ == 0) {
      session = in_session;
      first_line = line_number + 1;
      reason = e.text();
    }
  }
  void report(std::string_view id, std::vector<std::string>* skips) const {
    if (count == 0) return;
    std::string line = "DIGEST_SKIP:" + std::string(id) + " dropped=" + std::to_string(count);
    if (session) line += " first_session=" + *session;
    line += " first_line=" + std::to_string(first_line) + " reason=" + reason;
    if (skips) skips->push_back(std::move(line));
    else proto::oneline::emit(line);
  }
};

std::vector<ProjectionItem> log_records(std::string_view id, std::string_view log, std::vector<std::string>* skips) {
  std::vector<ProjectionItem> items;
  Dropped dropped;
  for_each_line(log, [&](std::string_view line, std::size_t n) {
    if (blank(line) || pj::parse_context_line(line)) return;
    auto r = pj::parse_record_line(line);
    if (r) items.emplace_back(RecordItem{std::move(*r), n});
    else dropped.add(n, r.error(), std::nullopt);
  });
  dropped.report(id, skips);
  return items;
}

struct DigestSource {
  std::string session_id;
  std::string trigger;
  std::optional<std::string> ts;
  std::uint64_t ordinal = 0;
};

std::uint64_t ordinal_of(std::uint64_t seq) { return seq >> 32; }

std::string_view stamp_text(const pj::DigestRecord& r) { return r.ts ? std::string_view(*r.ts) : std::string_view(); }

// Records alike as record_key tells them, compared in place rather than through a copy
// of every record's text.
bool alike(const pj::DigestRecord& a, const pj::DigestRecord& b) {
  if (a.role != b.role || stamp_text(a) != stamp_text(b) || a.text != b.text) return false;
  if (a.tool.has_value() != b.tool.has_value()) return false;
  return !a.tool || (a.tool->name == b.tool->name && a.tool->arg == b.tool->arg);
}

std::size_t alike_hash(const pj::DigestRecord& r) {
  std::size_t h = static_cast<std::size_t>(r.role);
  auto mix = [&h](std::string_view s) { h ^= std::hash<std::string_view>{}(s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(stamp_text(r));
  mix(r.text);
  if (r.tool) {
    mix(r.tool->name);
    mix(r.tool->arg);
  }
  return h;
}

// Only the newest session keeps a record that several sessions repeat.
void drop_repeats(std::vector<ProjectionItem>& items) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::unordered_map<std::size_t, std::vector<std::size_t>> firsts;  // hash -> the first item of each record
  std::vector<std::size_t> first_of(items.size(), kNone);
  std::vector<std::uint64_t> newest(items.size(), 0);  // by first item
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* r = std::get_if<RecordItem>(&items[i]);
    if (!r) continue;
    auto& same_hash = firsts[alike_hash(r->record)];
    std::size_t first = kNone;
    for (std::size_t f : same_hash)
      if (alike(std::get<RecordItem>(items[f]).record, r->record)) first = f;
    if (first == kNone) same_hash.push_back(first = i);
    first_of[i] = first;
    newest[first] = std::max(newest[first], ordinal_of(r->seq));
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* r = std::get_if<RecordItem>(&items[i]);
    if (r && ordinal_of(r->seq) < newest[first_of[i]]) continue;
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.resize(kept);
}

// A boundary only between two records, once.
void clean_boundaries(std::vector<ProjectionItem>& items) {
  std::vector<ProjectionItem> out;
  std::optional<ProjectionItem> pending;
  bool seen_record = false;
  for (auto& it : items) {
    if (std::holds_alternative<pj::BoundaryItem>(it)) {
      if (seen_record) pending = std::move(it);
      continue;
    }
    if (pending) out.push_back(std::move(*pending));
    pending.reset();
    seen_record = true;
    out.push_back(std::move(it));
  }
  items = std::move(out);
}

std::vector<ProjectionItem> extractor_records(std::string_view id, const std::filesystem::path& dir,
                                              const store::InfoJson* info, const std::string& session_id,
                                              const runtime::registry::LoadedAdapter& adapter,
                                              std::vector<std::string>* skips) {
  std::vector<DigestSource> sources;
  for (auto& e : store::sessions_log::read_last(dir, kSessions))
    sources.push_back({e.session_id, std::string(store::spelling_of(e.trigger)), e.ts, e.ordinal.value_or(0)});
  if (sources.empty() && !session_id.empty()) sources.push_back({session_id, "boot", std::nullopt, 0});

  const auto& m = adapter.manifest;
  const std::string adapter_dir = adapter.record.source_dir;
  std::vector<ProjectionItem> items;
  Dropped dropped;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto& src = sources[i];
    if (i > 0) items.emplace_back(pj::BoundaryItem{src.trigger, src.ts});
    runtime::TemplateValues keys{{"id", std::string(id)}, {"session_id", src.session_id}};
    runtime::template_context(keys, adapter_dir, adapter.record.name);
    std::map<std::string, std::string> env;
    runtime::manifest_env_map(env, m, info ? info->read_env : std::map<std::string, std::string>{});
    for (auto& [k, v] : env) keys.insert_or_assign(k, v);
    if (info && info->cwd) keys.insert_or_assign("cwd", *info->cwd);

    auto lines = live::digest::run_source(*m.digest, m.history, keys, kExtractorBudget, adapter_dir);
    if (!lines) continue;
    for (std::size_t n = 0; n < lines->size(); ++n) {
      auto r = pj::parse_record_line((*lines)[n]);
      if (r) items.emplace_back(RecordItem{std::move(*r), (src.ordinal << 32) + n});
      else dropped.add(n, r.error(), src.session_id);
    }
  }
  dropped.report(id, skips);
  drop_repeats(items);
  clean_boundaries(items);
  return items;
}

// The endpoint's adapter when it declares an extractor.
std::optional<runtime::registry::LoadedAdapter> extractor_adapter(const store::InfoJson* info) {
  if (!info || !info->adapter) return std::nullopt;
  auto a = runtime::registry::resolve_adapter_spec(store::perch::adapters_dir(), *info->adapter);
  if (!a || !a->manifest.digest) return std::nullopt;
  return std::move(*a);
}

const std::optional<std::string>& stamp_of(const ProjectionItem& it) {
  static const std::optional<std::string> none;
  if (const auto* r = std::get_if<RecordItem>(&it)) return r->record.ts;
  if (const auto* b = std::get_if<pj::BoundaryItem>(&it)) return b->ts;
  return none;
}

}  // namespace

std::string record_key(const pj::DigestRecord& r) {
  static const char* const roles[] = {"Input", "Agent", "Tool"};
  std::string key = roles[static_cast<std::size_t>(r.role)];
  key += '\0';
  key += r.ts.value_or("");
  key += '\0';
  key += r.text;
  key += '\0';
  if (r.tool) key += r.tool->name + '\x01' + r.tool->arg;
  return key;
}

std::vector<ProjectionItem> merge_notes(std::vector<ProjectionItem> main, std::vector<pj::ContextRecord> notes) {
  if (notes.empty()) return main;
  struct Keyed {
    std::string key;
    std::size_t index;
    ProjectionItem item;
  };
  std::vector<Keyed> all;
  all.reserve(main.size() + notes.size());
  std::string previous;
  for (auto& it : main) {
    if (const auto& ts = stamp_of(it)) previous = *ts;
    all.push_back({previous, all.size(), std::move(it)});
  }
  for (auto& n : notes) {
    std::string key = n.ts.value_or("");
    all.push_back({std::move(key), all.size(), std::move(n)});
  }
  std::stable_sort(all.begin(), all.end(), [](const Keyed& a, const Keyed& b) {
    return a.key != b.key ? a.key < b.key : a.index < b.index;
  });
  std::vector<ProjectionItem> out;
  out.reserve(all.size());
  for (auto& k : all) out.push_back(std::move(k.item));
  return out;
}

bool built_by_extractor(std::string_view id) {
  if (!proto::identity::check_endpoint_id(id)) return false;
  const auto info = store::info_json::read(store::perch::endpoint_dir(id));
  return extractor_adapter(info ? &*info : nullptr).has_value();
}

wire::msg::Digest build_digest(std::string_view id, const wire::msg::DigestOverride& over,
                               std::vector<std::string>* skips) {
  // The id names a directory under the state home; one that is no endpoint id names
  // nothing we may read.
  if (!proto::identity::check_endpoint_id(id)) return {};
  const auto dir = store::perch::endpoint_dir(id);
  const auto info = store::info_json::read(dir);
  const std::string session_id = info ? info->session_id : std::string();

  const auto adapter = extractor_adapter(info ? &*info : nullptr);
  const bool extractor = adapter.has_value();

  pj::ProjectionParams params;
  if (extractor) {
    const auto& d = *adapter->manifest.digest;
    if (d.window_turns) params.window_turns = *d.window_turns;
    if (d.arg_truncation) params.arg_truncation = *d.arg_truncation;
    if (d.sprint_collapse) params.sprint_collapse = *d.sprint_collapse;
  }
  if (over.window_turns) params.window_turns = *over.window_turns;
  if (over.arg_truncation) params.arg_truncation = *over.arg_truncation;
  if (over.sprint_collapse) params.sprint_collapse = *over.sprint_collapse;
  params.idle = store::perch::is_idle(dir);

  std::string log = store::perch_logs::read_digest_log(dir);
  std::vector<pj::ContextRecord> notes;
  for_each_line(log, [&](std::string_view line, std::size_t) {
    if (auto n = pj::parse_context_line(line)) notes.push_back(std::move(*n));
  });

  auto items = extractor ? extractor_records(id, dir, info ? &*info : nullptr, session_id, *adapter, skips)
                         : log_records(id, log, skips);
  std::string().swap(log);  // parsed: its text is not held through the projection
  return wire::msg::Digest{pj::project(merge_notes(std::move(items), std::move(notes)), params)};
}

}  // namespace qel::client::digesthub
