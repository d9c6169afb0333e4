// The peer address book: peer-addrs.json in the identity directory, one address
// record per peer node keyed by its id, and the keys whose address is suspect.
//
// A record is the network layer's JSON; the book checks only that its `id` is the key
// it is stored under. A suspect mark hides an address from `find` until a fresh one is
// recorded for the key.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::store {

struct PeerAddrStore {
  std::map<std::string, proto::json::JsonValue> addrs;  // ascending byte order
  std::set<std::string> suspect;

  bool operator==(const PeerAddrStore&) const = default;
};

// The member `id` of an object value when it is a string.
std::optional<std::string> json_id_field(const proto::json::JsonValue& v);

}  // namespace qel::store

namespace qel::store::peer_addrs {

using Path = std::filesystem::path;

Path path();
// Missing, unreadable or malformed: the empty store; past its bound too, which its reader
// says once on standard error (a dial then goes by the roster and discovery).
PeerAddrStore load(const Path& path);
PeerAddrStore load_default();
// Pretty JSON (two spaces); `suspect` only when not empty. Creates the directory.
qel::Result<void, platform::IoError> save(const PeerAddrStore& store, const Path& path);
// The whole text that `save` writes.
std::string to_text(const PeerAddrStore& store);

// Refuses (with a PEERADDR_INVARIANT_REJECT line, returning false) a record whose `id`
// is not the key; otherwise clears the key's suspect mark and stores the record.
// True when the store changed.
bool record(PeerAddrStore& store, std::string_view key, const proto::json::JsonValue& addr);
// Under the book's update lock: load, change, save only when `change` says it changed.
// A book past its bound is refused (never written over); a change that would take it past
// lets go of the suspect addresses first, then of those the change left alone, and says so.
qel::Result<void, platform::IoError> modify(const Path& path, const std::function<bool(PeerAddrStore&)>& change);
// Record, under the lock.
qel::Result<void, platform::IoError> update(const Path& path, std::string_view key,
                                            const proto::json::JsonValue& addr);
// Marks a held address suspect, under the lock, when `still` (if given) holds of the book
// as it is then.
qel::Result<void, platform::IoError> mark_suspect(const Path& path, std::string_view key,
                                                  const std::function<bool(const PeerAddrStore&)>& still = {});
bool forget(PeerAddrStore& store, std::string_view key);
// The usable address: not suspect, and its `id` equals the key.
std::optional<proto::json::JsonValue> find(const PeerAddrStore& store, std::string_view key);
bool is_suspect(const PeerAddrStore& store, std::string_view key);
std::optional<proto::json::JsonValue> lookup(const PeerAddrStore& store, std::string_view key);
// {"id": key, "addrs": []}: a key with no transport, which the network host finds by
// discovery.
proto::json::JsonValue bare_address(std::string_view key);
// Where to dial `key`: its usable address, else the bare key.
proto::json::JsonValue dial_target(const PeerAddrStore& store, std::string_view key);

// The refusal line's text (without the line feed), for a key and the record's id.
std::string invariant_reject_text(std::string_view key, const std::optional<std::string>& id);

}  // namespace qel::store::peer_addrs
