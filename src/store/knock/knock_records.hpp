// The records of knocks.json: knocks, knock codes, per-machine arrivals, mutual
// pre-authorisations and consumed code exchanges; with the file's load and save.
//
// Changes go through `knock::modify`, which holds an exclusive lock on the sibling
// "knocks.json.lock" across load, change and save, so that a knock answered by the
// brain and one recorded by the command line cannot undo each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "store/util/store_enums.hpp"
#include "store/util/util.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

struct Knock {
  std::string id;
  std::string knocker;
  std::string knocker_node;
  std::string target;
  KnockTier tier = KnockTier::Endpoint;
  std::vector<std::string> surfaces;
  bool mutual = false;
  bool outbound = false;  // this node's own copy of a knock it sent
  std::optional<std::string> target_node;
  std::optional<std::uint64_t> receipt_ms;
  bool as_user = false;
  std::uint64_t created_ms = 0;
  std::uint64_t expires_ms = 0;
  KnockState state = KnockState::Pending;
  std::optional<Directionality> answered;
  KnockProvenance provenance = KnockProvenance::HandshakeStamped;

  // A pending knock that lives one day from `now_ms` (saturating).
  static Knock create(std::string id, std::string knocker, std::string knocker_node, std::string target,
                      KnockTier tier, std::vector<std::string> surfaces, bool mutual, bool as_user,
                      std::uint64_t now_ms);
  // This node's own copy of a knock delivered to `node`.
  static Knock for_node(Knock k, std::string node);

  bool operator==(const Knock&) const = default;
  static const proto::json::RecordDef<Knock>& json_def();
};

inline constexpr std::uint64_t knock_life_ms = 86'400'000;
inline constexpr std::uint64_t arrival_window_ms = 3'600'000;
inline constexpr std::size_t arrival_limit = 10;

// A note about the redeemer that a knock code carries.
struct MonicImprint {
  std::string owner;
  std::string text;

  bool operator==(const MonicImprint&) const = default;
  static const proto::json::RecordDef<MonicImprint>& json_def();
};

struct KnockCode {
  std::string code;
  std::string target;
  KnockTier tier = KnockTier::Endpoint;
  std::vector<std::string> surfaces;
  std::uint64_t created_ms = 0;
  std::uint64_t expires_ms = 0;
  std::optional<std::string> consumed_by;
  std::optional<MonicImprint> monic;
  Directionality directionality = Directionality::OneWay;
  KnockCodeForm form = KnockCodeForm::Legacy;
  bool admit_node = false;

  bool operator==(const KnockCode&) const = default;
  static const proto::json::RecordDef<KnockCode>& json_def();
};

struct ArrivalRow {
  std::string node;
  std::uint64_t ts_ms = 0;

  bool operator==(const ArrivalRow&) const = default;
  static const proto::json::RecordDef<ArrivalRow>& json_def();
};

// `key_id` is also read under the older name "knock_id"; both at once is a duplicate.
struct MutualPreAuth {
  PreAuthKind kind = PreAuthKind::Knock;
  std::string key_id;
  PreAuthSide side = PreAuthSide::OpensOwnSide;
  std::string owner;
  std::string subject;
  std::vector<std::string> surfaces;
  std::string answerer_node;
  bool consumed = false;

  bool operator==(const MutualPreAuth&) const = default;
  static const proto::json::RecordDef<MutualPreAuth>& json_def();
};

struct ConsumedExchange {
  std::string code;
  std::string rec_id;
  std::string redeemer;
  std::string origin_node;
  bool reverse_requested = false;

  bool operator==(const ConsumedExchange&) const = default;
  static const proto::json::RecordDef<ConsumedExchange>& json_def();
};

// The whole of knocks.json.
struct KnockStore {
  std::vector<Knock> knocks;
  std::vector<KnockCode> codes;
  std::vector<ArrivalRow> arrivals;
  std::vector<MutualPreAuth> pre_auths;
  std::vector<ConsumedExchange> consumed_exchanges;

  // Pending knocks whose `expires_ms` is at most `now_ms` become expired.
  void expire_due(std::uint64_t now_ms);
  // Replaces the first pending row with the same knocker, target and direction (true),
  // else appends (false).
  bool upsert_knock(Knock k);
  // A pending, unexpired inbound knock with that id: the one approve and deny answer.
  Knock* find_pending_inbound(std::string_view id, std::uint64_t now_ms);
  Knock* find_outbound(std::string_view id, std::string_view target, std::string_view node);
  bool set_receipt(std::string_view id, std::uint64_t ms);
  // Prunes arrivals an hour old or older (every node), then admits and records the
  // arrival unless `node` already has `limit` rows.
  bool note_arrival(std::string_view node, std::uint64_t now_ms, std::size_t limit);
  // The inbox of endpoint `name`: pending, unexpired, inbound knocks addressed to it;
  // node-tier knocks only in the engine room's.
  std::vector<const Knock*> inbox(std::string_view name, std::uint64_t now_ms) const;

  // The knock pre-authorisation an answer from `node` by `answerer` spends: approved
  // marks it consumed and hands it back, denied removes it.
  struct PreAuthTaken {
    std::string owner;
    std::string subject;
    std::vector<std::string> surfaces;
  };
  enum class Take : std::uint8_t { NotFound, Taken, Removed };
  Take take_pre_auth(std::string_view id, std::string_view answerer, std::string_view node, bool approved,
                     PreAuthTaken* taken);
  // The unconsumed knock pre-authorisation armed on this machine for knock `id`.
  MutualPreAuth* armed_pre_auth(std::string_view id);

  // ---- invite codes ----
  struct RedeemClaim {
    std::string code;
    std::string redeemer;
    bool operator==(const RedeemClaim&) const = default;
  };
  enum class RedeemRefusal : std::uint8_t { Unknown, Expired, Consumed, RateLimited };
  struct PreAuthOpening {
    PreAuthSide side = PreAuthSide::OpensOwnSide;
    std::string owner;
    std::string subject;
    std::vector<std::string> surfaces;
    bool operator==(const PreAuthOpening&) const = default;
  };
  // Notes the node's arrival first (whatever follows), then judges the first row with
  // this code: unknown, already consumed, expired (now at or past expires_ms), or good.
  qel::Result<RedeemClaim, RedeemRefusal> redeem_code(std::string_view code, std::string_view redeemer,
                                                      std::string_view node, std::uint64_t now_ms,
                                                      std::size_t limit);
  // Marks the first unconsumed row of the code consumed by the redeemer; false when
  // none is left (another redemption won).
  bool consume_code(const RedeemClaim& claim);
  // Every unconsumed code-kind pre-authorisation of the code, defaults filled in,
  // marked consumed as it is handed out.
  std::vector<PreAuthOpening> open_reverse_requests(std::string_view code, std::string_view default_subject,
                                                    const std::vector<std::string>& default_surfaces);
  void record_exchange(ConsumedExchange e) { consumed_exchanges.push_back(std::move(e)); }
  // The completed redemption that this request repeats, if the code is consumed.
  const ConsumedExchange* find_exchange(std::string_view code, std::string_view rec_id, std::string_view redeemer,
                                        std::string_view origin_node) const;
  // Replaces the first unconsumed row of the same kind, key and owner, else appends.
  void upsert_pre_auth(MutualPreAuth row);
  // Removes every unconsumed row of the kind and key; true when one went.
  bool withdraw_pre_auths(PreAuthKind kind, std::string_view key_id);
  const KnockCode* find_code(std::string_view code) const;

  bool operator==(const KnockStore&) const = default;
  // A member it does not know is a later version's: `{"later": 1}` is the empty store.
  static constexpr bool kUnknownMembersIgnored = true;
  static const proto::json::RecordDef<KnockStore>& json_def();
};

qel::Result<KnockStore, proto::json::Error> parse_knock_store(std::string_view text);
std::string knock_store_text(const KnockStore& s);  // pretty; "{}" when empty
// One pre-authorisation on its own, with the "knock_id" reading name.
qel::Result<MutualPreAuth, proto::json::Error> parse_mutual_pre_auth(std::string_view text);

}  // namespace qel::store

namespace qel::store::knock {

using Path = std::filesystem::path;

struct KnockStoreError {
  std::string path;
  std::string cause;
  // "knock inbox at {path} could not be read ({cause}) — pending knocks ..."
  std::string text() const;
  bool operator==(const KnockStoreError&) const = default;
};

Path store_path();  // knocks.json in the trust directory

// A missing file is the empty store; any other read or reading fault is an error.
qel::Result<KnockStore, KnockStoreError> load_store();
// For readers that only count or list: any failure is an empty store (never saved).
KnockStore load_store_or_empty();
qel::Result<KnockStore, KnockStoreError> read_store_at(const Path& path);
// Creates the parent directories, then replaces the file atomically (not durable).
IoResult<void> save_store(const KnockStore& store);
IoResult<void> save_store_at(const Path& path, const KnockStore& store);

// Load, change, save under the store's update lock; saved only when `change` returns
// true. The error is the text of whatever stopped it (an unreadable store: the
// KnockStoreError text; a refusal: the change's own text).
using Change = std::function<qel::Result<bool, std::string>(KnockStore&)>;
qel::Result<void, std::string> modify(const Change& change);
qel::Result<void, std::string> modify_at(const Path& path, const Change& change);

// How an answer to a knock's surfaces came out.
struct ApprovalOutcome {
  enum class Kind : std::uint8_t { Approved, Partial, NotApproved } kind = Kind::NotApproved;
  std::vector<std::string> granted;
  std::vector<std::string> pending;
  std::string answerer;  // who alone may answer what is pending

  static ApprovalOutcome from_lists(std::vector<std::string> granted, std::vector<std::string> pending,
                                    std::string answerer);
  std::string render() const;
};

}  // namespace qel::store::knock
