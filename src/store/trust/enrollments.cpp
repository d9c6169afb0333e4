/*
 * Maintains the records that bind an authenticator's public key to a node and subnet pair, and
 * checks signatures against such keys. Plain readers get an empty store when the file fails to
 * read or parse, while writers use the for-update readers, which report the failure instead.
 * Adding or removing a record changes only the store in memory; the caller must save it
 * afterwards. Failures carry a kind and a detail, which the formatting functions turn into text.
 */
#include "store/trust/enrollments.hpp"

#include "crypto/hex.hpp"
#include "crypto/rsa.hpp"
#include "platform/fs/fs.hpp"
#include "proto/json_codec.hpp"
#include "proto/json_codec_impl.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/trust_files.hpp"
#include "store/trust/seals.hpp"
#include "store/util/store_file.hpp"
#include "store/util/util.hpp"

namespace qel::store {

using proto::json::field;
using proto::json::Read;
using proto::json::RecordDef;
using proto::json::Write;

const RecordDef<EnrollmentRecord>& EnrollmentRecord::json_def() {
  static const RecordDef<EnrollmentRecord> d{
      "EnrollmentRecord",
      {field("pubkey_hex", &EnrollmentRecord::pubkey_hex), field("node", &EnrollmentRecord::node),
       field("subnet", &EnrollmentRecord::subnet), field("enrolled_at", &EnrollmentRecord::enrolled_at),
       field("backend_kind", &EnrollmentRecord::backend_kind)}};
  return d;
}

const RecordDef<EnrollStore>& EnrollStore::json_def() {
  // With `Read::Defaulted`, a file without a `records` member reads as a store with no records.
  static const RecordDef<EnrollStore> d{
      "EnrollStore", {field("records", &EnrollStore::records, Read::Defaulted, Write::Always)}};
  return d;
}

qel::Result<EnrollmentRecord, proto::json::Error> EnrollmentRecord::from_value(const proto::json::JsonValue& v) {
  return proto::json::from_value<EnrollmentRecord>(v);
}

namespace enroll {

namespace {

// True for empty text as well, so callers test the length or emptiness themselves.
bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Two digits of either case per byte.
qel::Result<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view s) {
  // Needed before the loop, which reads two characters at a time and would otherwise run past the
  // end.
  if (s.size() % 2 != 0) return std::unexpected(std::string("odd-length hex"));
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = crypto::hex::digit_value(s[i]);
    int lo = crypto::hex::digit_value(s[i + 1]);
    if (hi < 0 || lo < 0) {
      // The first bad digit of the pair is the one reported: "0g" names 'g' at position 1, and
      // "gg" names position 0.
      std::size_t at = hi < 0 ? i : i + 1;
      return std::unexpected("invalid character '" + std::string(1, s[at]) + "' at position " + std::to_string(at));
    }
    // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

qel::Result<EnrollStore, proto::json::Error> parse_store(std::string_view text) {
  return read_store_record<EnrollStore>(text);
}

}  // namespace

EnrollStore load() { return read_store_at(perch::enrollments_path()); }

// For readers only: a failure looks the same as having no enrollments. Saving a store obtained
// here could replace a damaged file with an empty one.
EnrollStore read_store_at(const std::filesystem::path& path) {
  auto text = store::read_state(path);
  if (!text) return {};
  auto s = parse_store(*text);
  if (!s) return {};
  return std::move(*s);
}

qel::Result<EnrollStore, std::string> load_for_update() { return read_for_update_at(perch::enrollments_path()); }

// Keeps three cases apart: a read error is passed on, absent text starts an empty store, and text
// that does not parse is an error naming the path. A writer thus stops before overwriting records
// it could not read.
qel::Result<EnrollStore, std::string> read_for_update_at(const std::filesystem::path& path) {
  QEL_TRY(text, seal::read_for_update_text(path));
  if (!text) return EnrollStore{};
  auto s = parse_store(*text);
  if (!s) return std::unexpected(seal::unparsable(path, s.error().text()));
  return std::move(*s);
}

std::string store_text(const EnrollStore& store) { return proto::store_json::to_pretty(store); }

qel::Result<void, std::string> save(const EnrollStore& store) { return save_to(store, perch::enrollments_path()); }

qel::Result<void, std::string> save_to(const EnrollStore& store, const std::filesystem::path& path) {
  if (auto w = trust_files::save(path, store_text(store), false); !w) return std::unexpected(w.error().text);
  return {};
}

// The pointer leads into `store.records`, so it is valid only until that vector is changed, for
// example by add_enrollment or remove.
const EnrollmentRecord* find(const EnrollStore& store, std::string_view node, std::string_view subnet) {
  for (const auto& r : store.records)
    if (r.node == node && r.subnet == subnet) return &r;
  return nullptr;
}

// Erases every match, so a file that holds the pair twice is left with neither, whereas find
// returns just the first.
bool remove(EnrollStore& store, std::string_view node, std::string_view subnet) {
  auto n = std::erase_if(store.records, [&](const EnrollmentRecord& r) { return r.node == node && r.subnet == subnet; });
  return n > 0;
}

// Checks run in order and the first failure is returned, with the store unchanged. On success the
// record is appended and a copy returned, which stays valid when the vector later grows.
qel::Result<EnrollmentRecord, EnrollError> add_enrollment(EnrollStore& store, std::string_view pubkey_hex,
                                                          std::string_view node, std::string_view subnet,
                                                          std::string_view backend_kind, std::uint64_t enrolled_at) {
  // Length and case both matter: "00ab12cd" passes, "00AB12CD" and "00ab12" do not. One fixed
  // spelling lets find compare nodes as plain text.
  if (node.size() != 8 || !lower_hex(node))
    return std::unexpected(EnrollError{EnrollError::Kind::NodeNotShortHex, std::string(node)});
  if (subnet.empty()) return std::unexpected(EnrollError{EnrollError::Kind::NoSubnet, {}});
  if (pubkey_hex.empty() || !lower_hex(pubkey_hex)) return std::unexpected(EnrollError{EnrollError::Kind::BadPubkey, {}});
  // The detail is the key already stored, not the one offered, so the message can show what holds
  // the pair.
  if (auto* have = find(store, node, subnet))
    return std::unexpected(EnrollError{EnrollError::Kind::AlreadyEnrolled, have->pubkey_hex});
  EnrollmentRecord r{std::string(pubkey_hex), std::string(node), std::string(subnet), enrolled_at,
                     std::string(backend_kind)};
  store.records.push_back(r);
  return r;
}

// Separates "could not be checked" from "checked and wrong": hex that does not decode and a key
// that does not parse give Unverifiable, and only a completed check that fails gives BadSignature.
qel::Result<void, VerifyError> verify_signature(std::string_view backend_kind, std::string_view pubkey_hex,
                                                std::string_view message, std::string_view signature_hex) {
  using K = VerifyError::Kind;
  // Tested before any decoding, because the key and signature formats below apply to this one
  // backend kind.
  if (backend_kind != kHelloBackend) return std::unexpected(VerifyError{K::NoVerifier, std::string(backend_kind)});
  auto key = decode_hex(pubkey_hex);
  if (!key) return std::unexpected(VerifyError{K::Unverifiable, key.error()});
  auto sig = decode_hex(signature_hex);
  if (!sig) return std::unexpected(VerifyError{K::Unverifiable, sig.error()});
  // Two layers of result: an error means that the key could not be used, while a value is the
  // verdict and still has to be compared with Verified.
  auto v = crypto::rsa::verify_rs256_spki(*key, message, *sig);
  if (!v) return std::unexpected(VerifyError{K::Unverifiable, "not a DER SubjectPublicKeyInfo (" + v.error() + ")"});
  if (*v != crypto::rsa::Rs256Verdict::Verified) return std::unexpected(VerifyError{K::BadSignature, {}});
  return {};
}

std::string fmt_enroll_error(const EnrollError& e) {
  switch (e.kind) {
    case EnrollError::Kind::NodeNotShortHex:
      return "the node half must be the node-key short hex (8 lowercase hex chars), got '" + e.detail + "'";
    case EnrollError::Kind::NoSubnet:
      return "refusing an enrollment scoped to no subnet";
    case EnrollError::Kind::BadPubkey:
      return "the pubkey must be non-empty lowercase hex";
    case EnrollError::Kind::AlreadyEnrolled:
      return "this node x subnet is already enrolled (pubkey " + e.detail +
             "); records are immutable in v1 — re-enrollment or revocation needs an operator ruling";
  }
  // Reached only if `kind` holds a value outside the enumerators, as each of them returns above.
  return {};
}

// Unlike the AlreadyEnrolled text above, this takes the whole stored record, so it can also name
// the node, subnet and backend kind.
std::string already_enrolled_text(const EnrollmentRecord& have) {
  return "SEAL_ENROLL_ALREADY_ENROLLED: node " + have.node + " x subnet '" + have.subnet + "' already holds pubkey " +
         have.pubkey_hex + " (" + have.backend_kind +
         "); records are immutable in v1 — re-enrollment or revocation needs an operator ruling.";
}

std::string fmt_verify_error(const VerifyError& e) {
  switch (e.kind) {
    case VerifyError::Kind::NoVerifier:
      return "no verifier for backend kind '" + e.detail + "' — a newer qel knows this backend";
    case VerifyError::Kind::Unverifiable:
      return "unverifiable key material: " + e.detail;
    case VerifyError::Kind::BadSignature:
      return "the signature does not verify";
  }
  return {};
}

}  // namespace enroll
}  // namespace qel::store
