// `qel endpoint monic list`: the monics this endpoint holds.
#include "cli/commands/endpoint/defs_endpoint_monic.hpp"
#include <algorithm>

#include "cli/core/output.hpp"
#include "proto/json_build.hpp"
#include "proto/text.hpp"
#include "store/context/monic.hpp"

namespace qel::cli {

using argparse::Arg;

// Built once, on the first call, and handed out by reference after that, so the form outlives
// every use of it in this process.
const argparse::Form<MonicList>& verb_form(std::type_identity<MonicList>) {
  static const auto f = argparse::form<MonicList>(
      argparse::cmd("list")
          .about("List the monics this endpoint holds (the bare `monic` view)")
          .more("A record that is present but unreadable is listed under its own id and marked unreadable: the "
                "delivery edge reads it as never having matched anything, so this view is where it stays findable "
                "and fixable."),
      {
          Arg::opt("owner", &MonicList::owner).help("Whose monics to list (auto-detected from the session if omitted)"),
      });
  return f;
}

namespace {

// These phrases reach both the text listing and the `origin` field of the JSON, so rewording one
// changes what a script reading the JSON sees. The return after the switch covers a value outside
// the enumerators, which is treated like Manual.
std::string_view origin_label(store::MonicOrigin o) {
  switch (o) {
    case store::MonicOrigin::Manual: return "written here";
    case store::MonicOrigin::KnockApprove: return "imparted at a knock";
    case store::MonicOrigin::Clone: return "inherited by clone";
  }
  return "written here";
}

// Wording for the text listing alone; the JSON takes its tokens from trigger_kind_name. A new kind
// has to be added to both, or it falls through to "sender" in the one left out.
std::string_view trigger_label(store::TriggerKind k) {
  switch (k) {
    case store::TriggerKind::Sender: return "sender";
    case store::TriggerKind::Content: return "message content";
    case store::TriggerKind::Json: return "custom json";
    case store::TriggerKind::UserInput: return "user input";
    case store::TriggerKind::AgentOutput: return "agent output";
  }
  return "sender";
}

// Single-token names for the JSON `kind` field: UserInput is "user-input" here where trigger_label
// says "user input".
std::string_view trigger_kind_name(store::TriggerKind k) {
  switch (k) {
    case store::TriggerKind::Sender: return "sender";
    case store::TriggerKind::Content: return "content";
    case store::TriggerKind::Json: return "json";
    case store::TriggerKind::UserInput: return "user-input";
    case store::TriggerKind::AgentOutput: return "agent-output";
  }
  return "sender";
}

using MonicEntries = std::vector<std::pair<std::string, std::optional<store::Monic>>>;

// Each item carries the same six keys whether or not its record could be read, so a consumer can
// look them up without first testing for presence.
int print_monic_list_json(const std::string& owner, const MonicEntries& entries) {
  namespace json = proto::json;
  auto doc = json::make_object();
  json::set(doc, "owner", json::make_string(owner));
  auto list = json::make_array();
  for (const auto& [id, m] : entries) {
    auto item = json::make_object();
    json::set(item, "id", json::make_string(id));
    // An empty optional is how load_entries hands over a record that exists but could not be read;
    // its id is then all there is to show.
    if (m) {
      auto triggers = json::make_array();
      for (const auto& t : m->triggers) {
        auto tj = json::make_object();
        json::set(tj, "kind", json::make_string(std::string(trigger_kind_name(t.kind))));
        json::set(tj, "pattern", json::make_string(t.pattern));
        json::set(tj, "regex", json::make_bool(t.regex));
        json::push(triggers, std::move(tj));
      }
      json::set(item, "triggers", std::move(triggers));
      json::set(item, "text", json::make_string(m->text));
      json::set(item, "origin", json::make_string(std::string(origin_label(m->origin))));
      json::set(item, "set_ms", json::make_number(m->set_ms));
    } else {
      // Default JSON values hold the places of the four fields that only a readable record can
      // fill.
      for (auto key : {"triggers", "text", "origin", "set_ms"}) json::set(item, key, json::JsonValue());
    }
    json::set(item, "unreadable", json::make_bool(!m));
    json::push(list, std::move(item));
  }
  json::set(doc, "monics", std::move(list));
  print_stdout(json_text(doc) + "\n");
  return 0;
}

}  // namespace

// monic_owner and monic_store report their own failures, so a bare return 1 is enough for them
// here. An owner without monics is a success, exit 0.
int verb_run(const MonicList& c, const Invocation& inv) {
  auto owner = monic_owner(c.owner);
  if (!owner) return 1;
  auto store = monic_store();
  if (!store) return 1;
  auto entries = store::monic::load_entries(*store, *owner);
  if (!entries) {
    proto::oneline::emit("MONIC_FAIL:" + *owner + ": " + entries.error().text);
    return 1;
  }
  // Sorting by id makes the output independent of load order. The comparison is by character code,
  // so "Zed" comes before "abe". Both output forms share this order.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Taken before the empty check, so an owner with no monics yields an empty `monics` array under
  // --json and not the prose hint.
  if (inv.json) return print_monic_list_json(*owner, *entries);
  if (entries->empty()) {
    print_stdout(*owner + " holds no monics.\nWrite one with: qel endpoint monic add --target <id> --triggers "
                 "'[{\"kind\":\"sender\",\"pattern\":\"<peer>\"}]' <<< \"<body>\"\n");
    return 0;
  }
  std::string out = "monics " + *owner + " holds:\n";
  for (const auto& [id, m] : *entries) {
    // There is no record to dereference, so the entry gets its one line with the two ways out and
    // the loop moves on.
    if (!m) {
      out += "  " + id + " — UNREADABLE record (never matches; replace it with: qel endpoint monic update --target " +
             id + " --triggers '[…]', or drop it with: qel endpoint monic remove --target " + id + ")\n";
      continue;
    }
    out += "  " + shown_text(id) + " — " + shown_text(m->text) + " (" + std::string(origin_label(m->origin)) + ")\n";
    // With no triggers the loop below prints nothing, so the listing says outright why this monic
    // stays silent.
    if (m->triggers.empty()) out += "      triggers: none — nothing can reveal this monic\n";
    // One line per trigger: a Sender trigger with regex false prints "on sender matching text "
    // and then its pattern as debug_str renders it.
    for (const auto& t : m->triggers)
      out += "      on " + std::string(trigger_label(t.kind)) + " matching " + (t.regex ? "regex " : "text ") +
             proto::text::debug_str(t.pattern) + "\n";
  }
  print_stdout(out);
  return 0;
}

}  // namespace qel::cli
