/*
 * Mints and stores seals, each tying a random token to the SHA-256 hash of some content, a minter
 * address, a time and a ceremony kind. Minting and inserting change a SealStore in memory; the
 * caller loads it before and saves it after. Loading comes in two forms: a lenient one that turns
 * a failure into an empty store, fit for lookups, and one for updates that reports the failure, so
 * that a save does not wipe out records that could not be read. No function here takes
 * writers_lock, so a caller holds it across its own load, change and save.
 */
#include "store/trust/seals.hpp"

#include <array>

#include "crypto/hashing.hpp"
#include "crypto/random.hpp"
#include "platform/fs/fs.hpp"
#include "proto/json_codec.hpp"
#include "proto/json_codec_impl.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/trust_files.hpp"
#include "store/util/store_file.hpp"
#include "store/util/util.hpp"

namespace qel::store {

using proto::json::field;
using proto::json::Read;
using proto::json::RecordDef;
using proto::json::Write;

const RecordDef<SealRecord>& SealRecord::json_def() {
  static const RecordDef<SealRecord> d{
      "SealRecord",
      {field("token", &SealRecord::token), field("content_hash", &SealRecord::content_hash),
       field("minter", &SealRecord::minter), field("minted_at", &SealRecord::minted_at),
       field("ceremony_kind", &SealRecord::ceremony_kind),
       field("signature_hex", &SealRecord::signature_hex, Read::OptionalDefaultNone, Write::SkipNone)}};
  return d;
}

// `records` is written even when empty, and a file without it reads as an empty store.
const RecordDef<SealStore>& SealStore::json_def() {
  static const RecordDef<SealStore> d{
      "SealStore", {field("records", &SealStore::records, Read::Defaulted, Write::Always)}};
  return d;
}

// The minter is kept as text and parsed on each call. mint checks that text but insert does not,
// so a stored record can still give none here.
std::optional<proto::addr::MeshAddress> SealRecord::minter_address() const {
  auto a = proto::addr::parse_address(minter);
  if (!a) return std::nullopt;
  return std::move(*a);
}

// None either when the minter does not parse or when its address carries no subnet.
std::optional<std::string> SealRecord::minter_subnet() const {
  auto a = minter_address();
  if (!a) return std::nullopt;
  return std::move(a->subnet);
}

qel::Result<SealRecord, proto::json::Error> SealRecord::from_value(const proto::json::JsonValue& v) {
  return proto::json::from_value<SealRecord>(v);
}

// The token is the key. Inserting an equal record again changes nothing, while a different record
// under a held token is refused and the held one stays.
SealInsertOutcome SealStore::insert(const SealRecord& r) {
  for (const auto& have : records)
    if (have.token == r.token) return have == r ? SealInsertOutcome::AlreadyPresent : SealInsertOutcome::Conflict;
  records.push_back(r);
  return SealInsertOutcome::Inserted;
}

// The pointer refers into `records`, so do not keep it across an insert or mint, which may move
// the elements.
const SealRecord* SealStore::find(std::string_view token) const {
  for (const auto& r : records)
    if (r.token == token) return &r;
  return nullptr;
}

std::string SealMintError::text() const {
  if (kind == Kind::EmptyContent) return "refusing to seal empty content";
  return "minter must be fully qualified subnet:endpoint@node (" + detail + ")";
}

namespace seal {

namespace {

qel::Result<SealStore, proto::json::Error> parse_store(std::string_view text) {
  return read_store_record<SealStore>(text);
}

}  // namespace

SealStore load_store() { return read_store_at(perch::seals_path()); }

SealStore read_store_at(const std::filesystem::path& path) {
  auto text = store::read_state(path);
  if (!text) return {};
  auto s = parse_store(*text);
  if (!s) return {};
  return std::move(*s);
}

qel::Result<SealStore, std::string> load_store_for_update() { return read_store_for_update_at(perch::seals_path()); }

qel::Result<SealStore, std::string> read_store_for_update_at(const std::filesystem::path& path) {
  QEL_TRY(text, read_for_update_text(path));
  // No file yet is a valid start for an update, unlike a file that is there but fails to read.
  if (!text) return SealStore{};
  auto s = parse_store(*text);
  if (!s) return std::unexpected(unparsable(path, s.error().text()));
  return std::move(*s);
}

qel::Result<std::optional<std::string>, std::string> read_for_update_text(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone counts as present and
  // ends in the read error below, not in an empty store.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::optional<std::string>{};
  auto text = store::read_state(path);
  if (!text) return std::unexpected(path.string() + " cannot be read: " + text.error().text);
  return std::optional<std::string>(std::move(*text));
}

std::string unparsable(const std::filesystem::path& path, std::string_view why) {
  return path.string() + " does not parse (" + std::string(why) + "); it is left as it is rather than overwritten";
}

std::string store_text(const SealStore& store) { return proto::store_json::to_pretty(store); }

qel::Result<void, std::string> save_store(const SealStore& store) { return save_store_at(perch::seals_path(), store); }

qel::Result<void, std::string> save_store_at(const std::filesystem::path& path, const SealStore& store) {
  if (auto w = trust_files::save(path, store_text(store), false); !w) return std::unexpected(w.error().text);
  return {};
}

std::string new_token() {
  std::string token;
  while (token.size() < 10) {
    std::array<std::uint8_t, 32> bytes{};
    crypto::random::fill(bytes);
    for (auto b : bytes) {
      // 256 is not a multiple of 30, so bytes from 240 (8 * 30) up are dropped; keeping them would
      // make the first 16 letters of the alphabet more likely. Byte 65 picks index 5, byte 250 is
      // skipped. Should too few of the 32 bytes survive, the outer loop draws more.
      if (b >= 240) continue;
      token.push_back(kTokenAlphabet[b % 30]);
      if (token.size() == 10) break;
    }
  }
  return token;
}

// Checks form only, not whether a seal exists. Lengths 8 to 10 pass although new_token makes 10,
// and letters must match the alphabet exactly, with no case folding.
bool valid_token_text(std::string_view text) {
  if (text.size() < 8 || text.size() > 10) return false;
  for (char c : text)
    if (kTokenAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

std::string content_hash(std::string_view bytes) { return crypto::hashing::sha256_hex(bytes); }

// The exact bytes matter: a signature over this text stops matching if the tag, the field order or
// a line feed changes, the last one included. A minted_at of 1700 ends the payload with "1700\n".
std::string fido2_signing_payload(std::string_view content_hash, std::string_view minter, std::uint64_t minted_at) {
  std::string out = "qel-seal-fido2-v1\n";
  out += content_hash;
  out += '\n';
  out += minter;
  out += '\n';
  out += std::to_string(minted_at);
  out += '\n';
  return out;
}

// Both checks come before the store is touched, so a failed mint leaves it unchanged. The
// signature is stored as given; verifying it is left to the caller.
qel::Result<SealRecord, SealMintError> mint(SealStore& store, std::string_view content, std::string_view minter,
                                            std::string_view ceremony_kind, std::uint64_t minted_at,
                                            std::optional<std::string> signature_hex) {
  if (content.empty()) return std::unexpected(SealMintError{SealMintError::Kind::EmptyContent, {}});
  auto addr = proto::addr::parse_address(minter);
  if (!addr) return std::unexpected(SealMintError{SealMintError::Kind::BadMinter, addr.error().message()});
  if (!addr->fully_qualified())
    return std::unexpected(SealMintError{SealMintError::Kind::BadMinter, "a qualifier is missing"});
  std::string token;
  // Draws again until the token is unused in this store, because find and insert treat it as
  // unique. That holds only against the records loaded, so the store must be current.
  do token = new_token();
  while (store.find(token));
  SealRecord r{std::move(token), content_hash(content), std::string(minter), minted_at, std::string(ceremony_kind),
               std::move(signature_hex)};
  store.records.push_back(r);
  // Returns a copy, which stays valid however the store changes later.
  return r;
}

qel::Result<SealRecord, SealMintError> mint_plain(SealStore& store, std::string_view content,
                                                  std::string_view minter, std::string_view ceremony_kind,
                                                  std::uint64_t minted_at) {
  return mint(store, content, minter, ceremony_kind, minted_at, std::nullopt);
}

// The caller supplies minted_at because the signed payload contains it: the time passed here must
// be the one that was signed.
qel::Result<SealRecord, SealMintError> mint_fido2(SealStore& store, std::string_view content,
                                                  std::string_view minter, std::uint64_t minted_at,
                                                  std::string signature_hex) {
  return mint(store, content, minter, kFido2, minted_at, std::move(signature_hex));
}

// One mutex for the whole process, created on first use, which C++ makes thread-safe. It does not
// hold back other processes.
std::mutex& writers_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace seal
}  // namespace qel::store
