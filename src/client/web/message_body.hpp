// A stored message as its sender wrote it: the body of its EVENT text unescaped, and,
// for the io-log's copy of a long message, which keeps only the first bytes of the
// text, the word that it is cut and how long the whole was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json.hpp"
#include "store/db/msgid.hpp"

namespace qel::client::webserve {

struct ShownBody {
  std::string text;
  bool cut = false;
  std::optional<std::uint64_t> whole_bytes;  // when the copy says how long the whole was
};

// The unescaped EVENT body; the whole stored text when it is no EVENT. A copy cut inside
// its EVENT shows the body up to the cut, a half-written entity or line break at its
// end left out.
ShownBody shown_body(const store::msgid::ResolvedMessage& m);

// One line of plain text that says the body is cut and how long the whole was.
std::string cut_note(const ShownBody& b);

// The JSON form's word of a cut body, "cut" and "whole_bytes", set on `obj` after its
// other members; nothing for a whole one.
void set_cut_members(proto::json::JsonValue& obj, const ShownBody& b);

}  // namespace qel::client::webserve
