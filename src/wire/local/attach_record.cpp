/*
 * Reads and writes attach records, a union told apart by a "kind" key, and decides whether an
 * attaching client is older than a policy allows. Each alternative has its own field table; the
 * tagged helpers pick the table's record by tag, whether the input is a line of text or an already
 * parsed value. The version part stands apart from the JSON code: it lists the policies and
 * compares a client's identity and intent with one of them at a time.
 */
#include "wire/local/attach_record.hpp"

#include <charconv>

#include "platform/result.hpp"
#include "proto/text.hpp"
#include "wire/codec/codec_util_impl.hpp"

#include "wire/codec/tagged_union_impl.hpp"

namespace qel::wire::msg {

using json::field;
using json::Read;
using json::Write;
using json::RecordDef;

namespace {
// The Codec specialisation further down spells out this key and the union name again, so a change
// to either has to be made in both places.
constexpr std::string_view kTagKey = "kind";
constexpr std::string_view kUnionName = "AttachRecord";
}  // namespace

// The platform read here is later compared with a policy's platforms exactly, letter case
// included.
const RecordDef<AttachClientIdentity>& AttachClientIdentity::json_def() {
  static const RecordDef<AttachClientIdentity> d{
      "AttachClientIdentity",
      {field("version", &AttachClientIdentity::version),
       field("platform", &AttachClientIdentity::platform)}};
  return d;
}

const RecordDef<AttachClientPolicy>& AttachClientPolicy::json_def() {
  static const RecordDef<AttachClientPolicy> d{
      "AttachClientPolicy",
      {field("minimum_version", &AttachClientPolicy::minimum_version),
       field("platforms", &AttachClientPolicy::platforms),
       field("roles", &AttachClientPolicy::roles),
       field("reason", &AttachClientPolicy::reason)}};
  return d;
}

namespace attach {

// A request without an intent reads as Control, yet the intent is always written, so the other
// side need not know the default. With nothing else set, a request goes out as its tag,
// session_id, from_seq and intent.
const RecordDef<Request>& Request::record_def() {
  static const RecordDef<Request> d{
      "AttachRecord::Request",
      {field("session_id", &Request::session_id),
       field("from_seq", &Request::from_seq),
       field("intent", &Request::intent, Read::Defaulted, Write::Always, AttachIntent::Control),
       field("endpoint_id", &Request::endpoint_id, Read::OptionalDefaultNone, Write::SkipNone),
       field("gen", &Request::gen, Read::Defaulted, Write::SkipDefault),
       field("code", &Request::code, Read::OptionalDefaultNone, Write::SkipNone),
       field("seal_ceremony", &Request::seal_ceremony, Read::Defaulted, Write::SkipDefault),
       field("client", &Request::client, Read::OptionalDefaultNone, Write::SkipNone)},
      false, false, "struct variant AttachRecord::Request"};
  return d;
}

// The base64 data stays text in this record; turning it into bytes is left to the user of the
// record.
const RecordDef<Output>& Output::record_def() {
  static const RecordDef<Output> d{
      "AttachRecord::Output",
      {field("seq", &Output::seq), field("data_b64", &Output::data_b64)},
      false, false, "struct variant AttachRecord::Output"};
  return d;
}

const RecordDef<Input>& Input::record_def() {
  static const RecordDef<Input> d{
      "AttachRecord::Input",
      {field("data_b64", &Input::data_b64), field("op_id", &Input::op_id)},
      false, false, "struct variant AttachRecord::Input"};
  return d;
}

const RecordDef<Resize>& Resize::record_def() {
  static const RecordDef<Resize> d{
      "AttachRecord::Resize",
      {field("rows", &Resize::rows), field("cols", &Resize::cols)},
      false, false, "struct variant AttachRecord::Resize"};
  return d;
}

// Has the same two keys as Resize, so the tag alone tells the two records apart.
const RecordDef<Size>& Size::record_def() {
  static const RecordDef<Size> d{
      "AttachRecord::Size",
      {field("rows", &Size::rows), field("cols", &Size::cols)},
      false, false, "struct variant AttachRecord::Size"};
  return d;
}

// Unlike the other optional fields in these tables, code is written even when unset.
const RecordDef<Exit>& Exit::record_def() {
  // The one element of the array form is required; null stands for no code.
  static const RecordDef<Exit> d{"AttachRecord::Exit",
                                 {field("code", &Exit::code, Read::Optional, Write::Always)},
                                 false, false, "struct variant AttachRecord::Exit"};
  return d;
}

// A notice that is not a refusal is written without the refused key, and a missing key reads as
// false.
const RecordDef<Notice>& Notice::record_def() {
  static const RecordDef<Notice> d{"AttachRecord::Notice",
                                   {field("text", &Notice::text),
                                    field("refused", &Notice::refused, Read::Defaulted, Write::SkipDefault)},
                                   false, false, "struct variant AttachRecord::Notice"};
  return d;
}

const RecordDef<ClientPolicy>& ClientPolicy::record_def() {
  static const RecordDef<ClientPolicy> d{"AttachRecord::ClientPolicy",
                                         {field("policies", &ClientPolicy::policies)},
                                         false, false, "struct variant AttachRecord::ClientPolicy"};
  return d;
}

const RecordDef<Displaced>& Displaced::record_def() {
  static const RecordDef<Displaced> d{"AttachRecord::Displaced", {field("by", &Displaced::by)},
                                      false, false, "struct variant AttachRecord::Displaced"};
  return d;
}

const RecordDef<SealCeremony>& SealCeremony::record_def() {
  static const RecordDef<SealCeremony> d{
      "AttachRecord::SealCeremony",
      {field("ceremony_id", &SealCeremony::ceremony_id),
       field("content_b64", &SealCeremony::content_b64),
       field("subnet", &SealCeremony::subnet),
       field("destination", &SealCeremony::destination, Read::OptionalDefaultNone, Write::SkipNone),
       field("payload_to_sign_b64", &SealCeremony::payload_to_sign_b64, Read::OptionalDefaultNone,
             Write::SkipNone),
       field("fido2_node", &SealCeremony::fido2_node, Read::OptionalDefaultNone, Write::SkipNone),
       field("offer_enroll", &SealCeremony::offer_enroll, Read::Defaulted, Write::SkipDefault)},
      false, false, "struct variant AttachRecord::SealCeremony"};
  return d;
}

// Only ceremony_id is required. The table does not demand that a code, a signature or an enrolment
// key be present, nor that just one of them is, so the receiver has to handle none or several.
const RecordDef<SealCeremonyCode>& SealCeremonyCode::record_def() {
  static const RecordDef<SealCeremonyCode> d{
      "AttachRecord::SealCeremonyCode",
      {field("ceremony_id", &SealCeremonyCode::ceremony_id),
       field("code", &SealCeremonyCode::code, Read::OptionalDefaultNone, Write::SkipNone),
       field("signature_hex", &SealCeremonyCode::signature_hex, Read::OptionalDefaultNone,
             Write::SkipNone),
       field("enroll_pubkey_hex", &SealCeremonyCode::enroll_pubkey_hex, Read::OptionalDefaultNone,
             Write::SkipNone),
       field("enroll_backend_kind", &SealCeremonyCode::enroll_backend_kind,
             Read::OptionalDefaultNone, Write::SkipNone)},
      false, false, "struct variant AttachRecord::SealCeremonyCode"};
  return d;
}

// All three keys are required, so a result with nothing to add still has to carry detail as an
// empty string.
const RecordDef<SealCeremonyResult>& SealCeremonyResult::record_def() {
  static const RecordDef<SealCeremonyResult> d{
      "AttachRecord::SealCeremonyResult",
      {field("ceremony_id", &SealCeremonyResult::ceremony_id),
       field("outcome", &SealCeremonyResult::outcome),
       field("detail", &SealCeremonyResult::detail)},
      false, false, "struct variant AttachRecord::SealCeremonyResult"};
  return d;
}

}  // namespace attach

// The tag comes from the static member of whichever alternative is held, so every type in the
// variant needs a tag of the same type, and the returned view does not depend on the record's
// lifetime.
std::string_view AttachRecord::kind() const {
  return std::visit([](const auto& x) { return std::decay_t<decltype(x)>::tag; }, v);
}

std::string write_attach_record(const AttachRecord& rec) {
  return json::to_compact(tagged::write(rec.v, kTagKey));
}

// Takes one whole record as text. A reader error is passed on as it is, and on success the variant
// is moved into the record.
qel::Result<AttachRecord, json::Error> read_attach_record(std::string_view line) {
  auto r = tagged::parse<AttachRecord::Variant>(line, kTagKey, kUnionName);
  if (!r) return std::unexpected(r.error());
  return AttachRecord{std::move(*r)};
}

}  // namespace qel::wire::msg

namespace qel::proto::json {
// An explicit specialisation has to be declared before anything instantiates the template for this
// type, so this stands ahead of attach_record_from_value.
template <>
struct Codec<wire::msg::AttachRecord> {
  static constexpr std::string_view expected = "internally tagged enum AttachRecord";
  static Result<wire::msg::AttachRecord> read(const Node& n) {
    auto r = wire::tagged::read<wire::msg::AttachRecord::Variant>(n, "kind", "AttachRecord");
    if (!r) return std::unexpected(r.error());
    return wire::msg::AttachRecord{std::move(*r)};
  }
  static ordered_json write(const wire::msg::AttachRecord& v) {
    return wire::tagged::write(v.v, "kind");
  }
};
}  // namespace qel::proto::json

namespace qel::wire::msg {
// For a value that is already parsed; it saves a round trip through text.
qel::Result<AttachRecord, json::Error> attach_record_from_value(const json::JsonValue& v) {
  return json::from_value<AttachRecord>(v);
}
}  // namespace qel::wire::msg

namespace qel::wire::version {

// Accepts exactly three dot-separated decimal numbers, so "0.63.0" gives {0, 63, 0}. Empty parts,
// signs, suffixes and leading zeros all give no value, as does a number too large for 64 bits.
std::optional<std::array<std::uint64_t, 3>> parse_triple(std::string_view v) {
  std::array<std::uint64_t, 3> out{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 3; ++part) {
    std::size_t stop = part < 2 ? v.find('.', pos) : v.size();
    if (stop == std::string_view::npos) return std::nullopt;
    std::string_view digits = v.substr(pos, stop - pos);
    if (digits.empty()) return std::nullopt;
    // The size test lets a lone "0" through.
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;  // "1.02.3" is not a version
    for (char c : digits)
      if (c < '0' || c > '9') return std::nullopt;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out[part]);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    // Steps over the dot. After the last part this lies past the end of the text, but the loop is
    // over and pos is not used again.
    pos = stop + 1;
  }
  return out;
}

// An entry takes effect only if its minimum version parses and its reason is not blank, since
// client_below_minimum passes over it otherwise. An old Windows client matches both entries, while
// an old Linux or macOS client matches only the second.
std::vector<msg::AttachClientPolicy> attach_client_policies() {
  return {
      {"0.63.0", {"windows"}, {msg::AttachIntent::Control},
       "Windows authenticator enrollment can refuse with NCrypt 0x80090027 (releases#222)"},
      {"0.63.0", {"windows", "linux", "macos"}, {msg::AttachIntent::Control},
       "admitted seal ceremonies leave a stranded notice in the terminal (releases#223)"},
  };
}

// Answers true only when the policy applies to this platform and role, gives a reason, and both
// versions can be read and compared. Every doubtful case answers false, so a client with an
// unreadable version is not reported as too old.
bool client_below_minimum(const msg::AttachClientIdentity& client, msg::AttachIntent intent,
                          const msg::AttachClientPolicy& policy) {
  bool platform_listed = false;
  for (const auto& p : policy.platforms)
    if (p == client.platform) platform_listed = true;
  if (!platform_listed) return false;
  // Take is judged as Control, so a policy that lists Control covers both. Because this value is
  // never Take, a policy has to list Control to reach a client that asks for Take.
  const msg::AttachIntent as =
      intent == msg::AttachIntent::Take ? msg::AttachIntent::Control : intent;
  bool role_listed = false;
  for (auto r : policy.roles)
    if (r == as) role_listed = true;
  if (!role_listed) return false;
  if (proto::text::trim(policy.reason).empty()) return false;
  auto have = parse_triple(client.version);
  auto want = parse_triple(policy.minimum_version);
  if (!have || !want) return false;
  // The arrays compare number by number from the left. {0, 62, 9} is below {0, 63, 0}, an equal
  // version is not, and neither is {0, 100, 0}, which a comparison of the texts would have put
  // first.
  return *have < *want;
}

}  // namespace qel::wire::version
