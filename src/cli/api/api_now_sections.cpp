#include "cli/api/api_now_sections.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <utility>

#include "cli/route/known_endpoints.hpp"
#include "cli/api/api_hint.hpp"
#include "cli/api/api_paths.hpp"
#include "store/context/helper_fetch.hpp"
#include "store/context/monic.hpp"
#include "store/db/msgid.hpp"
#include "store/iolog/iolog.hpp"
#include "client/shell/shell_instances.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "store/perch/perch.hpp"
#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "platform/fs/fs.hpp"
#include "proto/json_build.hpp"
#include "proto/json_codec.hpp"
#include "proto/version.hpp"
#include "store/iolog/dispatchlog.hpp"
#include "store/perch/shell_records.hpp"
#include "store/util/util.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/roster.hpp"
#include "platform/utf8.hpp"
#include "proto/text.hpp"

namespace qel::cli::api {

namespace {

std::string adapter_name_of(std::string_view spec) { return std::string(spec.substr(0, spec.find(':'))); }

bool word_char(char32_t ch) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (ch == '_' || ch == '-') return true;
  if (utf8 == static_cast<locale_t>(nullptr)) return ch < 0x80 && std::isalnum(static_cast<int>(ch));
  return iswalnum_l(static_cast<wint_t>(ch), utf8) != 0;
}

std::string status_word(const std::string& status) { return proto::text::ascii_lower(status); }

// Subnets in which both this node and the node of `node_key` are members.
std::vector<std::string> shared_subnets(const std::string& node_key) {
  auto self = store::identity::own_node_hex();
  if (!self) return {};
  auto roster = store::roster::load();
  std::set<std::string> mine, theirs;
  for (const auto& m : roster.members) {
    if (m.pubkey_hex == *self) mine.insert(m.subnet);
    if (m.pubkey_hex == node_key) theirs.insert(m.subnet);
  }
  std::vector<std::string> out;
  std::set_intersection(mine.begin(), mine.end(), theirs.begin(), theirs.end(), std::back_inserter(out));
  return out;
}

}  // namespace

std::set<std::string> mention_words(std::string_view text) {
  std::set<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    auto c = platform::utf8::decode_utf8(text, i);
    if (c.valid && word_char(c.ch)) {
      word.append(text.substr(i, c.len));
    } else if (!word.empty()) {
      out.insert(proto::text::ascii_lower(word));
      word.clear();
    }
    i += c.len;
  }
  if (!word.empty()) out.insert(proto::text::ascii_lower(word));
  return out;
}

std::vector<std::string> endpoint_mentions_section(const NowSignalContext& ctx, SeenSet& seen) {
  std::vector<std::string> out;
  if (ctx.turn_text.empty()) return out;
  const auto words = mention_words(ctx.turn_text);
  for (const auto& row : ctx.endpoints) {
    if (row.id == ctx.id || !words.contains(proto::text::ascii_lower(row.id))) continue;
    if (!seen.insert(row.id + "=" + row.status)) continue;
    std::string line = row.id + " — " + status_word(row.status) + " on " + row.node_label;
    if (!row.is_local && !row.node_key.empty()) {
      auto shared = shared_subnets(row.node_key);
      if (!shared.empty()) {
        line += "; shared subnets: ";
        for (std::size_t i = 0; i < shared.size(); ++i) line += (i ? ", " : "") + shared[i];
      }
    }
    if (!proto::text::trim(row.description).empty() && seen.insert(row.id + "#desc"))
      line += "; " + collapse_and_clip(row.description, 160);
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> edge_transitions_section(const NowSignalContext& ctx, SeenSet& seen) {
  std::vector<std::string> out;
  const bool first_run = seen.keys().empty();
  for (const auto& row : ctx.endpoints)
    if (seen.insert(row.id + "=" + row.status) && !first_run)
      out.push_back(row.id + " is now " + status_word(row.status) + " on " + row.node_label);
  for (const auto& m : store::roster::load().members) {
    if (!seen.insert("subnet:" + m.subnet + ":" + m.pubkey_hex) || first_run) continue;
    std::string name = m.label;
    if (name.empty()) {
      std::size_t pos = 0;
      for (std::size_t k = 0; k < 12 && pos < m.pubkey_hex.size(); ++k)
        pos += platform::utf8::decode_utf8(m.pubkey_hex, pos).len;
      name = "pubkey " + m.pubkey_hex.substr(0, pos) + "…";
    }
    out.push_back("node " + name + " joined subnet " + m.subnet);
  }
  return out;
}

std::vector<std::string> hints_section(const NowSignalContext& ctx, SeenSet&) {
  std::vector<std::string> out;
  if (ctx.turn_text.empty()) return out;
  if (ctx.manifest)
    if (auto line = keyword_hint(*ctx.manifest, ctx.session, ctx.turn_text)) out.push_back(std::move(*line));

  const auto vunery = store::perch::vunery_dir();
  const auto adapters_dir = store::perch::adapters_dir();
  auto loaded = runtime::adapters::load_all_adapters(adapters_dir);
  auto shells = client::shellhost::list_shell_instances(vunery, ctx.id, loaded);
  // One entry per adapter name: a shell of it replaces the teaser of the bare adapter.
  std::map<std::string, std::pair<std::string, bool>> by_name;
  for (const auto& [name, broadcast] : shells.adapters) by_name[adapter_name_of(name)] = {name, true};
  for (const auto& [shell, info] : shells.instances)
    by_name[adapter_name_of(info.adapter_name)] = {info.adapter_name, false};
  for (const auto& [name, value] : by_name) {
    auto resolved = runtime::adapters::resolve_adapter_spec(adapters_dir, value.first);
    if (!resolved) continue;
    const auto& m = resolved->manifest;
    if (m.adapter.kind == runtime::manifest::AdapterKind::Harness || m.hints.empty()) continue;
    if (auto line = shell_keyword_hint(m, ctx.session, ctx.turn_text, name, value.second))
      out.push_back(std::move(*line));
  }
  return out;
}

std::vector<std::string> monics_section(const NowSignalContext& ctx, SeenSet& seen) {
  std::vector<std::string> out;
  const auto tracked = store::perch::tracked_dir();
  const std::pair<store::TriggerKind, const std::string*> turns[] = {
      {store::TriggerKind::UserInput, &ctx.user_input}, {store::TriggerKind::AgentOutput, &ctx.agent_output}};
  for (const auto& [kind, text] : turns) {
    if (text->empty()) continue;
    const std::string kind_name = kind == store::TriggerKind::UserInput ? "user-input" : "agent-output";
    for (const auto& m : store::monic::matching_for_kind(tracked, ctx.id, kind, *text))
      if (seen.insert(m.id + ":" + kind_name))
        out.push_back(m.id + " (" + kind_name + "): " + collapse_and_clip(m.text, 140));
  }
  return out;
}

std::vector<std::string> shells_section(const NowSignalContext& ctx, SeenSet& seen) {
  std::vector<std::string> out;
  const auto vunery = store::perch::vunery_dir();
  for (const auto& [name, info] : store::shellinfo::list_shells(vunery, ctx.id)) {
    auto status = store::shellinfo::effective_status(store::perch::shell_dir(vunery, ctx.id, name), info);
    if (seen.insert(name + "=" + status)) out.push_back(name + " (" + info.adapter_name + ") — " + status);
  }
  return out;
}

std::string age_text(std::uint64_t now_ms, std::uint64_t at_ms) {
  return relative_age(now_ms > at_ms ? now_ms - at_ms : 0);
}

std::vector<std::string> last_msgs_section(const NowSignalContext& ctx, SeenSet& seen) {
  namespace js = proto::json;
  std::vector<std::string> out;
  const auto dir = store::perch::endpoint_dir(ctx.id);
  for (auto [label, file] : {std::pair<const char*, const char*>{"sent", "last-msg-out.json"},
                             std::pair<const char*, const char*>{"received", "last-msg-in.json"}}) {
    auto text = platform::fs::read_state_file(dir / file);
    if (!text) continue;
    auto v = js::parse_value(*text);
    if (!v || js::kind_of(*v) != js::Kind::Object) continue;
    auto at = js::member(*v, "at_ms");
    auto at_opt = at ? js::unsigned_of(*at) : std::nullopt;
    auto excerpt_v = js::member(*v, "excerpt");
    auto excerpt = excerpt_v ? js::string_of(*excerpt_v) : std::nullopt;
    if (!at_opt || !excerpt) continue;
    // A plain copy: g++ 12 reads the optional's storage below as possibly unset.
    const std::uint64_t at_ms = at_opt.value_or(0);
    if (!seen.insert(std::string(label) + "=" + std::to_string(at_ms))) continue;
    auto peer_v = js::member(*v, "peer");
    auto peer = peer_v ? js::string_of(*peer_v) : std::nullopt;
    auto trunc_v = js::member(*v, "truncated");
    const bool truncated = trunc_v && trunc_v->get().is_boolean() && trunc_v->get().get<bool>();
    out.push_back("last " + std::string(label) + " — " + store::format_utc(at_ms / 1000) + " (" +
                  age_text(ctx.now_ms, at_ms) + "), " + peer.value_or("unknown peer") + ": " + *excerpt +
                  (truncated ? "…" : ""));
  }
  return out;
}

namespace {

std::string dispatch_outcome(const store::DispatchStatus& s) {
  using S = store::DispatchStatus;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, S::Delivered>) return "delivered";
        else if constexpr (std::is_same_v<V, S::NoPerch>) return "no perch — nobody listening";
        else if constexpr (std::is_same_v<V, S::NotDelivered>) return "not delivered (exit " + std::to_string(v.code) + ")";
        else if constexpr (std::is_same_v<V, S::SealMinted>) return "seal minted";
        else return "seal refused: " + v.reason;
      },
      s.value);
}

}  // namespace

std::vector<std::string> dispatch_results_section(const NowSignalContext& ctx, SeenSet& seen) {
  std::vector<std::string> out;
  const auto rows = store::dispatchlog::read_results(store::perch::endpoint_dir(ctx.id));
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const auto& row = rows[index];
    if (!seen.insert(std::to_string(index) + "@" + std::to_string(row.at_ms))) continue;
    out.push_back("-> " + row.target.value_or("(seal)") + ": " + dispatch_outcome(row.status));
  }
  return out;
}

std::vector<std::string> updates_section(const NowSignalContext& ctx, SeenSet& seen) {
  std::vector<std::string> out;
  const std::string core(proto::program_version);
  if (seen.insert("core=" + core)) out.push_back("qel-core " + core);
  if (ctx.manifest) {
    const auto& a = ctx.manifest->adapter;
    if (seen.insert("adapter:" + a.name + "=" + a.version)) out.push_back("harness adapter " + a.name + " " + a.version);
  }
  const auto adapters_dir = store::perch::adapters_dir();
  for (const auto& [name, info] : store::shellinfo::list_shells(store::perch::vunery_dir(), ctx.id)) {
    auto record = runtime::adapters::read_record(adapters_dir, info.adapter_name);
    if (!record) continue;
    auto m = runtime::adapters::load_adapter_manifest(adapters_dir, *record);
    if (!m) continue;
    if (seen.insert("shell:" + name + ":" + info.adapter_name + "=" + m->adapter.version))
      out.push_back("shell " + name + " adapter " + info.adapter_name + " " + m->adapter.version);
  }
  return out;
}

std::vector<std::string> seal_brief_section(const NowSignalContext&, SeenSet& seen) {
  if (!seen.insert("brief")) return {};
  return {"A sealed message is a PROVEN USER DIRECTIVE: the seal is cryptographic evidence the words came from your "
          "operator, not from another agent quoting them. Verify one with `qel api seal verify <token>` (the content "
          "goes on stdin), and mint your own by wrapping the text in `;;like this;;`."};
}

std::vector<std::string> lan_exposed_lines(const std::optional<wire::serve::res::LanUp>& up) {
  if (!up) return {};
  std::vector<std::string> out{"LAN-EXPOSED: this node is serving its binary at " + up->url +
                               " — anyone who can reach that socket may pull it (`qel serve lan --stop` closes it)"};
  if (!up->shas.empty()) out.push_back("sha256 " + up->shas.front().first + " " + up->shas.front().second);
  return out;
}

std::vector<std::string> lan_exposed_section(const NowSignalContext&, SeenSet&) {
  wire::serve::ServeRequest req{wire::serve::req::LanStatus{}};
  auto r = client::servehost::serve_request_within(client::seed_socket_name(), req, 0, 500000000);
  if (!r) return {};
  const auto* up = std::get_if<wire::serve::res::LanUp>(&r->v);
  return lan_exposed_lines(up ? std::optional<wire::serve::res::LanUp>(*up) : std::nullopt);
}

namespace {
constexpr std::uint64_t kAttachmentEvents = 32;
}  // namespace

std::vector<std::string> file_access_helper_section(const NowSignalContext& ctx, SeenSet& seen) {
  std::vector<std::string> out;
  const auto dir = store::perch::endpoint_dir(ctx.id);
  const std::uint64_t last = store::iolog::last_seq(dir);
  const std::uint64_t after = last < kAttachmentEvents ? 0 : last - kAttachmentEvents;
  for (const auto& [row, seq] : store::iolog::read_rows(dir, after).rows) {
    if (row.kind != "MSG_IN" || !row.msg_id) continue;
    for (const auto& a : store::msgid::attachments_of(row.payload))
      if (seen.insert(*row.msg_id + "=" + a.url)) out.push_back("qel fetch " + a.url);
  }
  for (const auto& h : store::helperline::read_helper_fetch(dir))
    if (seen.insert(h.msg_id + "=" + h.path)) out.push_back("qel fetch " + h.url);
  for (const auto& p : local_mentioned_paths(ctx.user_input)) {
    const std::string shown = p.string();
    if (seen.insert("local=" + shown)) out.push_back(shown + " is on this node and readable directly");
  }
  return out;
}

}  // namespace qel::cli::api
