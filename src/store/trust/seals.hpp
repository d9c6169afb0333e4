// The seal store: seals.json in the trust directory. A seal names, by a short random
// token, the hash of one exact text that a human operator approved in a ceremony, the
// endpoint that minted it, when, and how the operator proved presence.
//
// Readers never fail (a missing or unparsable file is an empty store). Writers in one
// process hold `writers_lock()` from load to save; the atomic replace keeps readers of
// other processes from seeing a torn file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/addr.hpp"
#include "proto/json.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

struct SealRecord {
  std::string token;
  std::string content_hash;  // 64 lower-case hex digits of SHA-256
  std::string minter;        // "subnet:endpoint@node"
  std::uint64_t minted_at = 0;
  std::string ceremony_kind;  // "totp" or "fido2"
  std::optional<std::string> signature_hex;

  // The minter parsed as an endpoint address; none when it does not parse.
  std::optional<proto::addr::MeshAddress> minter_address() const;
  // The subnet the minter address names; none when it does not parse or names none.
  std::optional<std::string> minter_subnet() const;
  // A record as a peer sent it (object or array form).
  static qel::Result<SealRecord, proto::json::Error> from_value(const proto::json::JsonValue& v);
  bool operator==(const SealRecord&) const = default;
  static const proto::json::RecordDef<SealRecord>& json_def();
};

enum class SealInsertOutcome : std::uint8_t { Inserted, AlreadyPresent, Conflict };

struct SealStore {
  std::vector<SealRecord> records;

  SealInsertOutcome insert(const SealRecord& r);
  const SealRecord* find(std::string_view token) const;
  bool operator==(const SealStore&) const = default;
  static const proto::json::RecordDef<SealStore>& json_def();
};

struct SealMintError {
  enum class Kind : std::uint8_t { EmptyContent, BadMinter };
  Kind kind = Kind::EmptyContent;
  std::string detail;
  // "refusing to seal empty content", or
  // "minter must be fully qualified subnet:endpoint@node ({detail})".
  std::string text() const;
};

namespace seal {

inline constexpr std::string_view kTokenAlphabet = "23456789abcdefghjkmnpqrstvwxyz";
inline constexpr std::string_view kTotp = "totp";
inline constexpr std::string_view kFido2 = "fido2";

SealStore load_store();
SealStore read_store_at(const std::filesystem::path& path);
// For a writer: a missing file is an empty store, but a file that is there and does
// not read is an error, so that saving cannot replace the records it holds.
qel::Result<SealStore, std::string> load_store_for_update();
qel::Result<SealStore, std::string> read_store_for_update_at(const std::filesystem::path& path);
qel::Result<void, std::string> save_store(const SealStore& store);
qel::Result<void, std::string> save_store_at(const std::filesystem::path& path, const SealStore& store);
std::string store_text(const SealStore& store);

qel::Result<SealRecord, SealMintError> mint(SealStore& store, std::string_view content, std::string_view minter,
                                            std::string_view ceremony_kind, std::uint64_t minted_at,
                                            std::optional<std::string> signature_hex);
qel::Result<SealRecord, SealMintError> mint_plain(SealStore& store, std::string_view content,
                                                  std::string_view minter, std::string_view ceremony_kind,
                                                  std::uint64_t minted_at);
qel::Result<SealRecord, SealMintError> mint_fido2(SealStore& store, std::string_view content,
                                                  std::string_view minter, std::uint64_t minted_at,
                                                  std::string signature_hex);

std::string new_token();
bool valid_token_text(std::string_view text);
std::string content_hash(std::string_view bytes);
// "qel-seal-fido2-v1\n{hash}\n{minter}\n{minted_at}\n"
std::string fido2_signing_payload(std::string_view content_hash, std::string_view minter, std::uint64_t minted_at);

// What a writer of a trust file reads first: none when the file is absent, its text,
// or why it cannot be read; `unparsable` is the text for a file that does not parse.
qel::Result<std::optional<std::string>, std::string> read_for_update_text(const std::filesystem::path& path);
std::string unparsable(const std::filesystem::path& path, std::string_view why);

// The process-wide lock of every writer of seals.json and enrollments.json.
std::mutex& writers_lock();

}  // namespace seal
}  // namespace qel::store
