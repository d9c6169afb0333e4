/*
 * Holds the peer address book as a PeerAddrStore and moves it to and from its JSON file. A change
 * goes through modify, which takes the update lock, reads the file, runs the caller's callback on
 * the book, shrinks it if its text is too long, and saves; update and mark_suspect are built on
 * it. record and forget alter only the store passed in, so nothing reaches the file until save
 * runs. For dialling, dial_target relies on find, which honours the suspect mark and the id check,
 * while lookup returns whatever is held.
 */
#include "store/identity/peer_addrs.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fs/fs.hpp"
#include "platform/utf8.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "store/perch/perch.hpp"
#include "store/util/store_lock.hpp"
#include "store/util/util.hpp"

namespace qel::store {

std::optional<std::string> json_id_field(const proto::json::JsonValue& v) {
  const auto& j = v.get();
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("id");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace qel::store

namespace qel::store::peer_addrs {

namespace {

using nlohmann::ordered_json;

// Equal as JSON values, object members in any order.
bool same_value(const proto::json::JsonValue& a, const proto::json::JsonValue& b) {
  // Parsing into the plain json type sorts members by key, so {"id":"k","addrs":[]} and
  // {"addrs":[],"id":"k"} compare equal.
  return nlohmann::json::parse(a.get().dump()) == nlohmann::json::parse(b.get().dump());
}

// One code point from `s` at `i` (advancing i); invalid bytes come back as themselves.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
  // continuation byte such as 0x80 fits no pattern and gets 0, which is then handled as a single
  // byte.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return b;
  }
  // The mask strips the length marker. For 0xC3 0xA9 it is 0x1F, leaving 3, and the loop makes (3
  // << 6) | 0x29 = 0xE9.
  char32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      // Only the lead byte is consumed, so a good character right after a broken sequence is still
      // read.
      ++i;
      return b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// The text between double quotes with the escapes a debug print uses.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
      continue;
    }
    // Copies the source bytes from start to i, so a multi-byte character needs no encoding back.
    out.append(s.substr(start, i - start));
  }
  return out + "\"";
}

}  // namespace

std::string invariant_reject_text(std::string_view key, const std::optional<std::string>& id) {
  // The quotes keep an empty id, Some(""), apart from a missing one, None.
  std::string shown = id ? "Some(" + debug_quoted(*id) + ")" : "None";
  return "PEERADDR_INVARIANT_REJECT:" + std::string(key) + ": refused a mapping whose address.id is " + shown +
         " (outer key must equal address.id)";
}

Path path() { return perch::identity_dir() / "peer-addrs.json"; }

namespace {

// Accepts an object with members addrs and suspect, or an array holding the same two by position;
// either may be absent. A part of the wrong type discards what was already read, so the result is
// never half a book.
PeerAddrStore parse_book(std::string_view text) {
  PeerAddrStore out;
  auto v = nlohmann::ordered_json::parse(text, nullptr, false);
  if (v.is_discarded() || !(v.is_object() || v.is_array())) return out;
  const ordered_json* addrs = nullptr;
  const ordered_json* suspect = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("addrs"); it != v.end()) addrs = &*it;
    if (auto it = v.find("suspect"); it != v.end()) suspect = &*it;
  } else {
    if (v.size() > 2) return out;
    if (v.size() > 0) addrs = &v[0];
    if (v.size() > 1) suspect = &v[1];
  }
  if (addrs) {
    if (!addrs->is_object()) return {};
    // Records are taken without comparing their id with the key; find does that when an address is
    // asked for.
    for (auto it = addrs->begin(); it != addrs->end(); ++it) out.addrs[it.key()] = proto::json::JsonValue(it.value());
  }
  if (suspect) {
    if (!suspect->is_array()) return {};
    for (auto& k : *suspect) {
      if (!k.is_string()) return {};
      out.suspect.insert(k.get<std::string>());
    }
  }
  return out;
}

// The book as its file holds it: missing, unreadable or malformed is the empty book, and
// a file past its bound the error (said once, as every state file's reader says it).
qel::Result<PeerAddrStore, platform::IoError> read_book(const Path& p) {
  auto text = read_state(p);
  if (text) return parse_book(*text);
  // The one error passed on: load turns it into an empty store, while modify stops on it.
  if (platform::fs::is_too_large(text.error())) return std::unexpected(std::move(text.error()));
  return PeerAddrStore{};
}

// About the size one record adds to the file.
std::size_t record_size(const std::string& key, const proto::json::JsonValue& v) {
  // Only an estimate, since a record sits deeper in the file and is indented further there.
  return key.size() + v.get().dump(2, ' ', false, ordered_json::error_handler_t::replace).size() + 16;
}

// Past its bound the book lets go of what a dial needs least: the suspect addresses
// first, then the others this change left as they were. A peer let go is dialled at its
// roster address, and recorded again when it connects.
void fit_within_bound(PeerAddrStore& book, const PeerAddrStore& before, const Path& p) {
  std::size_t size = to_text(book).size();
  if (size <= platform::fs::state_file_limit) return;
  // A key the change added or altered is not a candidate, so the record just written stays even if
  // letting go of all the others is not enough. at(k) throws for a key without an address, hence
  // the contains test in the suspect loop.
  const auto untouched = [&](const std::string& k) {
    auto was = before.addrs.find(k);
    return was != before.addrs.end() && was->second == book.addrs.at(k);
  };
  // The keys are copied because forget erases from the very containers they come from.
  std::vector<std::string> order;
  for (const auto& k : book.suspect)
    if (book.addrs.contains(k) && untouched(k)) order.push_back(k);
  for (const auto& [k, v] : book.addrs)
    if (!book.suspect.contains(k) && untouched(k)) order.push_back(k);
  std::size_t let_go = 0;
  // With a bound of 100, a size of 130 and estimates of 20 and 15, two records go (110, then 95).
  // If the real text then measures 104, the outer loop goes on with the next key.
  for (auto it = order.begin(); it != order.end() && size > platform::fs::state_file_limit;) {
    // Let go by the estimate, then measure the whole again.
    for (; it != order.end() && size > platform::fs::state_file_limit; ++it, ++let_go) {
      // The min keeps the unsigned size from wrapping below zero. The record must be measured
      // before forget removes it.
      size -= std::min(size, record_size(*it, book.addrs.at(*it)));
      forget(book, *it);
    }
    size = to_text(book).size();
  }
  if (let_go)
    proto::oneline::emit("PEER_ADDRS_LET_GO: " + p.string() + " would pass its bound of " +
                         bound_text(platform::fs::state_file_limit) + "; the addresses of " + std::to_string(let_go) +
                         (let_go == 1 ? " node were" : " nodes were") +
                         " let go (suspect ones first), and each is dialled at its roster address until it connects "
                         "again");
}

}  // namespace

PeerAddrStore load(const Path& p) { return read_book(p).value_or(PeerAddrStore{}); }

PeerAddrStore load_default() { return load(path()); }

std::string to_text(const PeerAddrStore& store) {
  ordered_json doc = ordered_json::object();
  ordered_json addrs = ordered_json::object();
  for (const auto& [k, v] : store.addrs) addrs[k] = v.get();
  doc["addrs"] = std::move(addrs);
  if (!store.suspect.empty()) {
    ordered_json s = ordered_json::array();
    for (const auto& k : store.suspect) s.push_back(k);
    doc["suspect"] = std::move(s);
  }
  // With replace, invalid UTF-8 in a string is written as U+FFFD; the default handler would throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

qel::Result<void, platform::IoError> save(const PeerAddrStore& store, const Path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return std::unexpected(platform::io_error(platform::IoKind::Other, ec.message()));
  return save_state(p, to_text(store), false);
}

bool record(PeerAddrStore& store, std::string_view key, const proto::json::JsonValue& addr) {
  auto id = json_id_field(addr);
  // Checked before anything is touched, so a refusal leaves the old address and its suspect mark
  // in place.
  if (!id || *id != key) {
    proto::oneline::emit(invariant_reject_text(key, id));
    return false;
  }
  // Clearing a mark counts as a change even when the address is the same. An unmarked key with an
  // equal address returns false, which spares modify a write.
  bool unmarked = store.suspect.erase(std::string(key)) > 0;
  auto it = store.addrs.find(std::string(key));
  if (it != store.addrs.end() && same_value(it->second, addr)) return unmarked;
  store.addrs[std::string(key)] = addr;
  return true;
}

qel::Result<void, platform::IoError> modify(const Path& p, const std::function<bool(PeerAddrStore&)>& change) {
  // The daemon's connections and the brain's pump write the book at once: each change
  // is made on the file as it is under the lock, so none loses another's.
  auto lock = lock_for_update(p);
  if (!lock) return std::unexpected(lock.error());
  // A book past its bound is never written over: what it holds is not known.
  auto store = read_book(p);
  if (!store) return std::unexpected(std::move(store.error()));
  const PeerAddrStore before = *store;
  // The callback's answer alone decides on saving: whatever it altered is dropped if it returns
  // false.
  if (!change(*store)) return {};
  fit_within_bound(*store, before, p);
  auto saved = save(*store, p);
  if (!saved) proto::oneline::emit("PEER_ADDRS_NOT_SAVED: " + saved.error().text);
  return saved;
}

qel::Result<void, platform::IoError> update(const Path& p, std::string_view key, const proto::json::JsonValue& addr) {
  // A refused record returns false, so the call succeeds with the file unchanged.
  return modify(p, [&](PeerAddrStore& store) { return record(store, key, addr); });
}

qel::Result<void, platform::IoError> mark_suspect(const Path& p, std::string_view key,
                                                  const std::function<bool(const PeerAddrStore&)>& still) {
  return modify(p, [&](PeerAddrStore& store) {
    // The condition is asked of the book just read under the lock, so it sees changes made since
    // the caller last looked.
    if (!store.addrs.contains(std::string(key)) || (still && !still(store))) return false;
    // Already marked gives false, and the file is not rewritten.
    return store.suspect.insert(std::string(key)).second;
  });
}

bool forget(PeerAddrStore& store, std::string_view key) {
  store.suspect.erase(std::string(key));
  // The result speaks of the address alone: dropping a mark that had no address returns false.
  return store.addrs.erase(std::string(key)) > 0;
}

std::optional<proto::json::JsonValue> find(const PeerAddrStore& store, std::string_view key) {
  if (is_suspect(store, key)) return std::nullopt;
  auto it = store.addrs.find(std::string(key));
  if (it == store.addrs.end()) return std::nullopt;
  auto id = json_id_field(it->second);
  if (!id || *id != key) return std::nullopt;
  return it->second;
}

bool is_suspect(const PeerAddrStore& store, std::string_view key) { return store.suspect.contains(std::string(key)); }

std::optional<proto::json::JsonValue> lookup(const PeerAddrStore& store, std::string_view key) {
  auto it = store.addrs.find(std::string(key));
  if (it == store.addrs.end()) return std::nullopt;
  return it->second;
}

proto::json::JsonValue bare_address(std::string_view key) {
  auto a = proto::json::make_object();
  proto::json::set(a, "id", proto::json::make_string(std::string(key)));
  proto::json::set(a, "addrs", proto::json::make_array());
  return a;
}

proto::json::JsonValue dial_target(const PeerAddrStore& store, std::string_view key) {
  if (auto a = find(store, key)) return *a;
  return bare_address(key);
}

}  // namespace qel::store::peer_addrs
