#include "cli/api/api_now_signal.hpp"

#include <algorithm>

#include "cli/api/api_now_sections.hpp"
#include "cli/picker/picker_data.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/term_raw.hpp"
#include "platform/utf8.hpp"
#include "proto/json_build.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::cli::api {

namespace js = proto::json;

namespace {

constexpr std::array<std::string_view, now_signal_category_count> kNames = {
    "HINTS",           "ENDPOINT_MENTIONS", "MONICS",  "SHELLS",     "LAST_MSGS",         "EDGE_TRANSITIONS",
    "DISPATCH_RESULTS", "UPDATES",          "SEAL_BRIEF", "FILE_ACCESS_HELPER", "LAN_EXPOSED"};

bool listed(const std::vector<NowSignalCategory>& list, NowSignalCategory c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

std::vector<NowSignalCategory> parse_names(const std::vector<std::string>& names) {
  std::vector<NowSignalCategory> out;
  for (const auto& n : names)
    if (auto c = parse_now_signal_category(n)) out.push_back(*c);
  return out;
}

std::vector<NowSignalCategory> json_names(const js::JsonValue& obj, std::string_view key) {
  std::vector<NowSignalCategory> out;
  auto arr = js::member(obj, key);
  if (!arr || js::kind_of(*arr) != js::Kind::Array) return out;
  for (const auto& item : js::items(*arr))
    if (auto s = js::string_of(item))
      if (auto c = parse_now_signal_category(*s)) out.push_back(*c);
  return out;
}

}  // namespace

std::string_view now_signal_category_name(NowSignalCategory c) { return kNames[static_cast<std::size_t>(c)]; }

std::optional<NowSignalCategory> parse_now_signal_category(std::string_view text) {
  const std::string upper = proto::text::ascii_upper(proto::text::trim(text));
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (upper == kNames[i]) return static_cast<NowSignalCategory>(i);
  return std::nullopt;
}

NowSignalTuning now_signal_spec(const runtime::manifest::Manifest* manifest, bool spec_manifest,
                                const std::optional<std::filesystem::path>& spec_file) {
  NowSignalTuning t;
  if (spec_file) {
    auto text = platform::fs::read_state_file(*spec_file);
    if (!text) return t;
    auto v = js::parse_value(*text);
    if (!v || js::kind_of(*v) != js::Kind::Object) return t;
    t.only = json_names(*v, "only");
    t.without = json_names(*v, "without");
    if (auto m = js::member(*v, "max_lines")) t.max_lines = js::unsigned_of(*m);
    return t;
  }
  if (spec_manifest && manifest && manifest->io && manifest->io->now_signal) {
    const auto& s = *manifest->io->now_signal;
    t.max_lines = s.max_lines;
    t.only = parse_names(s.only);
    t.without = parse_names(s.without);
  }
  return t;
}

bool SeenSet::contains(std::string_view key) const {
  std::string k(key);
  const bool held = keys_.contains(k);
  asked_.insert(std::move(k));
  return held;
}

bool SeenSet::insert(std::string key) {
  asked_.insert(key);
  bool fresh = keys_.insert(std::move(key)).second;
  changed_ = changed_ || fresh;
  return fresh;
}

void SeenSet::keep_asked() {
  std::erase_if(keys_, [&](const std::string& k) { return !asked_.contains(k); });
}

std::string SeenSet::file_text() const {
  std::string out;
  for (const auto& k : keys_) {
    if (!out.empty()) out.push_back('\n');
    out += k;
  }
  return out;
}

SeenSet SeenSet::from_file_text(std::string_view text) {
  SeenSet s;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!proto::text::trim(line).empty()) s.keys_.insert(std::string(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return s;
}

std::filesystem::path seen_set_path(std::string_view session, NowSignalCategory c) {
  return store::perch::session_dir(session) / "now-signal" / (std::string(now_signal_category_name(c)) + ".seen");
}

std::optional<SeenSet> load_seen_set(const std::filesystem::path& path, std::size_t limit) {
  auto text = platform::fs::read_state_file(path, limit);
  if (text) {
    store::within_bound_again(path);
    return platform::fs::is_utf8(*text) ? SeenSet::from_file_text(*text) : SeenSet{};
  }
  if (!platform::fs::is_too_large(text.error())) return SeenSet{};
  store::past_bound_seen(path, "NOW_SIGNAL_SEEN_TOO_LARGE: " + text.error().text +
                                   " — nothing there now is offered as new, and the file starts again from it");
  return std::nullopt;
}

void save_seen_set(const std::filesystem::path& path, SeenSet& seen, std::size_t limit) {
  auto text = seen.file_text();
  if (text.size() > limit) {
    // What is no longer there goes first: its key can offer nothing again.
    seen.keep_asked();
    text = seen.file_text();
  }
  (void)platform::fs::create_dirs(path.parent_path());
  (void)store::save_state(path, text, false, limit);
}

std::string turn_text(std::string_view user_input, std::string_view agent_output) {
  if (!user_input.empty() && !agent_output.empty()) return std::string(user_input) + " " + std::string(agent_output);
  return std::string(user_input.empty() ? agent_output : user_input);
}

std::string collapse_and_clip(std::string_view text, std::size_t n) {
  std::string out;
  for (std::string_view word : proto::text::split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  const std::size_t chars = proto::text::char_count(out);
  if (chars <= n) return out;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n; ++k) pos += platform::utf8::decode_utf8(out, pos).len;
  return out.substr(0, pos) + "…";
}

std::string build_now_signal(NowSignalContext ctx, const NowSignalTuning& tuning, const SectionBuilders& builders,
                             const std::function<std::vector<NowSignalEndpoint>()>& load_endpoints) {
  auto selected = [&](NowSignalCategory c) {
    return !listed(tuning.without, c) && (tuning.only.empty() || listed(tuning.only, c));
  };
  if (selected(NowSignalCategory::EndpointMentions) || selected(NowSignalCategory::EdgeTransitions))
    ctx.endpoints = load_endpoints();
  ctx.turn_text = turn_text(ctx.user_input, ctx.agent_output);

  std::string doc;
  for (std::size_t i = 0; i < now_signal_category_count; ++i) {
    const auto c = static_cast<NowSignalCategory>(i);
    if (!selected(c) || !builders[i]) continue;
    const auto path = seen_set_path(ctx.session, c);
    auto read = load_seen_set(path);
    auto seen = read ? std::move(*read) : SeenSet{};
    auto lines = builders[i](ctx, seen);
    // A file past its bound may have shown any of these already: none is offered twice.
    if (!read) lines.clear();
    if (!read || seen.changed()) save_seen_set(path, seen);
    // Cut after saving: the keys of lines past the cap stay seen and are not offered again.
    if (tuning.max_lines && lines.size() >= *tuning.max_lines) lines.resize(static_cast<std::size_t>(*tuning.max_lines));
    if (lines.empty()) continue;
    const std::string name(now_signal_category_name(c));
    doc += "<" + name + ">\n";
    for (const auto& l : lines) doc += l + "\n";
    doc += "</" + name + ">\n";
  }
  if (doc.empty()) return doc;
  return "<QEL-NOW-SIGNAL>\n" + doc + "</QEL-NOW-SIGNAL>";
}

const SectionBuilders& now_signal_builders() {
  // Categories without a builder contribute nothing.
  static const SectionBuilders builders = [] {
    SectionBuilders b{};
    b[static_cast<std::size_t>(NowSignalCategory::Hints)] = hints_section;
    b[static_cast<std::size_t>(NowSignalCategory::EndpointMentions)] = endpoint_mentions_section;
    b[static_cast<std::size_t>(NowSignalCategory::Monics)] = monics_section;
    b[static_cast<std::size_t>(NowSignalCategory::Shells)] = shells_section;
    b[static_cast<std::size_t>(NowSignalCategory::LastMsgs)] = last_msgs_section;
    b[static_cast<std::size_t>(NowSignalCategory::EdgeTransitions)] = edge_transitions_section;
    b[static_cast<std::size_t>(NowSignalCategory::DispatchResults)] = dispatch_results_section;
    b[static_cast<std::size_t>(NowSignalCategory::Updates)] = updates_section;
    b[static_cast<std::size_t>(NowSignalCategory::SealBrief)] = seal_brief_section;
    b[static_cast<std::size_t>(NowSignalCategory::FileAccessHelper)] = file_access_helper_section;
    b[static_cast<std::size_t>(NowSignalCategory::LanExposed)] = lan_exposed_section;
    return b;
  }();
  return builders;
}

std::vector<NowSignalEndpoint> load_now_signal_endpoints() {
  static constexpr std::array<std::string_view, 3> status = {"Online", "Suspended", "Offline"};
  std::vector<NowSignalEndpoint> out;
  for (auto& row : picker::load_picker_data()) {
    NowSignalEndpoint e;
    e.id = std::move(row.id);
    e.status = std::string(status[static_cast<std::size_t>(row.liveness)]);
    e.node_label = std::move(row.node_label);
    e.node_key = std::move(row.node_id);
    e.description = std::move(row.description);
    e.is_local = row.local;
    out.push_back(std::move(e));
  }
  return out;
}

int now_signal(const runtime::manifest::Manifest* manifest, std::string_view id, std::string_view session,
               std::string_view user_input, std::string_view agent_output, const NowSignalTuning& tuning) {
  NowSignalContext ctx;
  ctx.id = std::string(id);
  ctx.session = std::string(session);
  ctx.user_input = std::string(user_input);
  ctx.agent_output = std::string(agent_output);
  ctx.manifest = manifest;
  ctx.now_ms = platform::clock::now_ms();
  auto doc = build_now_signal(std::move(ctx), tuning, now_signal_builders(), load_now_signal_endpoints);
  if (!doc.empty()) (void)platform::term::write_all(1, doc + "\n");
  return 0;
}

}  // namespace qel::cli::api
