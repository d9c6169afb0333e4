// The enrollment store: enrollments.json in the trust directory. One record per node
// and subnet binds the public key of a platform authenticator, so that seals that the
// authenticator signed can be checked against it. Records are never changed or removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

struct EnrollmentRecord {
  std::string pubkey_hex;  // lower-case hex of a DER SubjectPublicKeyInfo
  std::string node;        // the node-key short form, 8 lower-case hex digits
  std::string subnet;
  std::uint64_t enrolled_at = 0;
  std::string backend_kind;
  // A record as a peer sent it (object or array form).
  static qel::Result<EnrollmentRecord, proto::json::Error> from_value(const proto::json::JsonValue& v);
  bool operator==(const EnrollmentRecord&) const = default;
  static const proto::json::RecordDef<EnrollmentRecord>& json_def();
};

struct EnrollStore {
  std::vector<EnrollmentRecord> records;
  bool operator==(const EnrollStore&) const = default;
  static const proto::json::RecordDef<EnrollStore>& json_def();
};

struct EnrollError {
  enum class Kind : std::uint8_t { NodeNotShortHex, NoSubnet, BadPubkey, AlreadyEnrolled };
  Kind kind = Kind::NoSubnet;
  std::string detail;  // the node text, or the enrolled pubkey
};

struct VerifyError {
  enum class Kind : std::uint8_t { NoVerifier, Unverifiable, BadSignature };
  Kind kind = Kind::BadSignature;
  std::string detail;  // the backend kind, or what made the key material unusable
};

namespace enroll {

inline constexpr std::string_view kHelloBackend = "hello-kcm-rs256";

EnrollStore load();
EnrollStore read_store_at(const std::filesystem::path& path);
// For a writer: a file that is there and does not read is an error, not an empty store.
qel::Result<EnrollStore, std::string> load_for_update();
qel::Result<EnrollStore, std::string> read_for_update_at(const std::filesystem::path& path);
qel::Result<void, std::string> save(const EnrollStore& store);
qel::Result<void, std::string> save_to(const EnrollStore& store, const std::filesystem::path& path);
std::string store_text(const EnrollStore& store);

const EnrollmentRecord* find(const EnrollStore& store, std::string_view node, std::string_view subnet);
// Takes out the record of the pair; whether there was one.
bool remove(EnrollStore& store, std::string_view node, std::string_view subnet);

qel::Result<EnrollmentRecord, EnrollError> add_enrollment(EnrollStore& store, std::string_view pubkey_hex,
                                                          std::string_view node, std::string_view subnet,
                                                          std::string_view backend_kind, std::uint64_t enrolled_at);
qel::Result<void, VerifyError> verify_signature(std::string_view backend_kind, std::string_view pubkey_hex,
                                                std::string_view message, std::string_view signature_hex);

std::string fmt_enroll_error(const EnrollError& e);
// "SEAL_ENROLL_ALREADY_ENROLLED: node {} x subnet '{}' already holds pubkey {} ({}); ...": the
// refusal of a pair that holds a record, before any ceremony opens.
std::string already_enrolled_text(const EnrollmentRecord& have);
std::string fmt_verify_error(const VerifyError& e);

}  // namespace enroll
}  // namespace qel::store
