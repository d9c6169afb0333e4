#include "client/digesthub/digest_text.hpp"

#include "proto/text.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::client::digesthub {

using wire::msg::DigestEntry;
using proto::text::fold_white_space;

std::string render_digest_text(const std::vector<wire::msg::Turn>& turns) {
  std::string out;
  auto line = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out.append(a).append(b).append(c).push_back('\n');
  };
  for (const auto& t : turns) {
    if (t.input) line("» ", fold_white_space(*t.input));
    for (const auto& e : t.entries) {
      if (const auto* a = std::get_if<DigestEntry::Agent>(&e.v)) {
        auto text = fold_white_space(a->text);
        if (!text.empty()) line("  ", text);
      } else if (const auto* s = std::get_if<DigestEntry::ToolSprint>(&e.v)) {
        std::string list;
        for (const auto& u : s->tools) {
          if (!list.empty()) list += ", ";
          list += u.name;
          if (!u.arg.empty()) list += "(" + u.arg + ")";
        }
        line("  used: ", list);
      } else if (const auto* b = std::get_if<DigestEntry::Boundary>(&e.v)) {
        line("── /", b->kind, " ──");
      } else if (const auto* c = std::get_if<DigestEntry::Context>(&e.v)) {
        line("  + [", c->kind, "] " + fold_white_space(c->body));
      }
    }
  }
  return out;
}

std::string digest_to_pretty_json(const wire::msg::Digest& digest) {
  return proto::json::to_pretty(wire::write_msg(digest));
}

std::string update_to_json(const wire::msg::DigestUpdate& update) {
  return proto::json::to_compact_shown(wire::write_msg(update));
}

}  // namespace qel::client::digesthub
