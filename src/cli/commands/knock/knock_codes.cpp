#include "cli/commands/knock/knock_codes.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/knock/knock_helpers.hpp"
#include "cli/core/output.hpp"
#include "cli/route/driver.hpp"
#include "cli/route/knock_code_route.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "net/codeseal/codeseal.hpp"
#include "platform/clock.hpp"
#include "proto/identity.hpp"
#include "proto/json.hpp"
#include "store/access/access.hpp"
#include "store/knock/knock_codes.hpp"
#include "store/knock/knock_grant.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/subnet.hpp"
#include "store/access/surfaces.hpp"

namespace qel::cli::knock {

namespace {

constexpr std::string_view kDash = "\xE2\x80\x94";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

void say(std::string_view line) { proto::oneline::emit(std::string(line)); }
void out(std::string_view line) { print_shown_line(line); }

store::AccessRule sender_rule(std::string_view subject, const std::vector<std::string>& surfaces) {
  return store::knock::grant_rule(
      {store::Subject{store::Subject::SenderEndpoint{std::string(subject)}}, surfaces, store::RuleOrigin::Any});
}

}  // namespace

std::vector<std::string> code_route_note(const std::vector<std::string>& sealed_to) {
  if (sealed_to.empty())
    return {"local only: this node is in no subnet, so the code carries no route and redeems on this machine alone"};
  if (sealed_to.size() == 1)
    return {"sealed to subnet " + sealed_to[0] +
            ": only a member can read where it points, and it redeems from any of their machines"};
  return {"sealed to " + std::to_string(sealed_to.size()) + " subnets (" + joined(sealed_to) +
              "): a member of ANY of them can read where it points and redeem it",
          "a multi-subnet code is only readable by nodes running this version or later " + std::string(kDash) +
              " an older one reports it as unknown-or-expired, with no way to tell that age was the reason. Seal "
              "to one subnet (--subnet <name>) if the redeemer may be behind."};
}

std::vector<std::string> redeem_success_lines(std::string_view target, const std::vector<std::string>& granted,
                                              bool admit_node, bool two_way) {
  std::vector<std::string> lines{"redeemed " + std::string(kDash) + " you may now reach " + std::string(target),
                                 "  granted: " + surfaces_text(granted)};
  if (admit_node)
    lines.push_back("  --admit-node: the minter admitted your whole MACHINE, not just the endpoint that presented this");
  if (two_way)
    lines.push_back("reach is TWO-way " + std::string(kDash) + " YOUR OWN --send-receive opened your side to " +
                    std::string(target) + ".");
  else
    lines.push_back("reach is ONE-directional: to let " + std::string(target) + " reach you, they knock back.");
  return lines;
}

std::vector<std::string> record_reverse_request(store::KnockStore& store, std::string_view requester,
                                                std::string_view requester_node,
                                                const std::optional<std::string>& endpoint,
                                                const std::vector<std::string>& surfaces, std::uint64_t now_ms) {
  if (!endpoint)
    return {std::string(requester) + " asks to reach you back " + std::string(kDash) +
                " but a bare terminal holds no inbox and no surface to reach, so nothing was recorded.",
            "  to offer them the way back, redeem from an agent session instead."};
  auto k = store::Knock::create(new_knock_id(), std::string(requester), std::string(requester_node), *endpoint,
                                store::KnockTier::Endpoint, surfaces, false, false, now_ms);
  k.provenance = store::KnockProvenance::RedeemMutualRequest;
  (void)store.upsert_knock(std::move(k));
  return {std::string(requester) + " asks to reach you back " + std::string(kDash) +
              " it is a KNOCK, so it is yours to answer.",
          "  waiting in your inbox: qel knock list --for " + *endpoint};
}

namespace {

// The exit code when a step of minting refuses; it has said why.
std::unexpected<int> refuse(std::string_view line) {
  say(line);
  return std::unexpected(1);
}

// Whom the code admits to: the endpoint minting it, or this node from the engine room.
qel::Result<std::string, int> code_target(bool for_node) {
  auto who = resolve_knocker(std::nullopt);
  if (!who) return refuse(who.error());
  if (for_node) {
    if (*who != std::optional<std::string>("engine-room"))
      return refuse("KNOCK_FOR_NODE_IS_ENGINE_ROOM_ONLY: a node-target code grants what no single endpoint owns " +
                    std::string(kDash) + " mint it from the engine room");
    return self_node_id_hex();
  }
  if (!*who)
    return refuse("KNOCK_WHICH_ENDPOINT: a code is minted BY the endpoint it admits to " + std::string(kDash) +
                  " run this from that endpoint's session, or use --for-node from the engine room");
  return **who;
}

// A code whose surfaces prove no sender admits the redeemer's machine: only when asked.
qel::Result<void, int> check_admits(const std::vector<std::string>& surfaces, bool admit_node) {
  if (admit_node || (!surfaces.empty() && std::all_of(surfaces.begin(), surfaces.end(), [](const std::string& s) {
                       return store::access::surface_binds_sender(s);
                     })))
    return {};
  say("KNOCK_CODE_ADMITS_THE_NODE: " + surfaces_text(surfaces) +
      " carries no proven sender, so redeeming this code admits the redeemer's whole MACHINE, not just the "
      "endpoint that presents it");
  return refuse("  mint it anyway with --admit-node, or grant only MSG");
}

// The subnets the code is sealed to, sorted and once each: those asked for, or all of this node's.
qel::Result<std::vector<std::string>, int> seal_subnets(const std::vector<store::SubnetRecord>& store_subnets,
                                                        const std::vector<std::string>& subnet_args) {
  std::vector<std::string> mine;
  for (const auto& s : store_subnets) mine.push_back(s.name);
  std::vector<std::string> seal_to = mine;
  if (!subnet_args.empty()) {
    if (mine.empty())
      return refuse("KNOCK_NO_SUCH_SUBNET: this node belongs to no subnet, so it cannot seal a code to " +
                    subnet_args[0] + " " + std::string(kDash) + " join one, or drop --subnet to mint a local-only code");
    for (const auto& n : subnet_args)
      if (std::find(mine.begin(), mine.end(), n) == mine.end())
        return refuse("KNOCK_NO_SUCH_SUBNET: this node does not belong to " + n + " " + std::string(kDash) +
                      " it belongs to: " + joined(mine));
    seal_to = subnet_args;
  }
  std::sort(seal_to.begin(), seal_to.end());
  seal_to.erase(std::unique(seal_to.begin(), seal_to.end()), seal_to.end());
  return seal_to;
}

// A fresh code's secret and the text handed out for it: sealed to the subnets' seeds with
// a route to this node, or a bare local one when there are none.
qel::Result<std::string, int> mint_secret(store::KnockCode& code, const std::vector<store::SubnetRecord>& store_subnets,
                                          const std::vector<std::string>& seal_to) {
  if (seal_to.empty()) {
    code.code = random_hex_id(16);
    code.form = store::KnockCodeForm::Legacy;
    return code.code;
  }
  std::vector<store::Seed> seeds;
  for (const auto& n : seal_to) {
    auto rec = std::find_if(store_subnets.begin(), store_subnets.end(),
                            [&](const store::SubnetRecord& r) { return r.name == n; });
    auto seed = rec != store_subnets.end() ? rec->seed() : std::nullopt;
    if (!seed)
      return refuse("KNOCK_SUBNET_SEED_UNREADABLE: " + n + " holds no readable seed, so a code cannot be sealed to it");
    seeds.push_back(*seed);
  }
  auto key = store::identity::load_or_mint_node_key();
  if (!key) return refuse("KNOCK_NO_NODE_IDENTITY: this node has no key, so a sealed code would carry no route home");
  std::array<std::uint8_t, 4> route{};
  const auto pub = key->public_key().span();
  std::copy(pub.begin(), pub.begin() + 4, route.begin());
  std::array<std::uint8_t, 10> token{};
  crypto::random::fill(token);
  code.code = crypto::hex::lower(std::span<const std::uint8_t>(token));
  auto handed_out = net::codeseal::seal_knock_code(seeds, route, token);
  crypto::random::wipe(token);
  code.form = store::KnockCodeForm::Sealed;
  return handed_out;
}

void print_minted(const store::KnockCode& code, const std::string& handed_out, const std::vector<std::string>& seal_to) {
  const std::string& target = code.target;
  out("minted an invite code for " + target + ":");
  out("  " + handed_out);
  out("  grants: " + surfaces_text(code.surfaces));
  out("  single use, expires in 24 hours");
  for (const auto& l : code_route_note(seal_to)) out("  " + l);
  if (code.admit_node)
    out("  --admit-node: redeeming admits the redeemer's whole machine, not just the endpoint that presents this");
  if (code.monic) out("  note about the redeemer, imparted when it is redeemed: " + code.monic->text);
  out("  reach opens toward " + target + " only " + std::string(kDash) + " whoever redeems chooses whether to open");
  out("  their own side with --send-receive; to reach them, knock them once they redeem");
  out("Redeem with: qel knock redeem " + handed_out);
}

qel::Result<void, int> new_code(const std::optional<std::string>& surfaces_arg, bool for_node, bool admit_node,
                                const std::vector<std::string>& subnet_args, const std::optional<std::string>& monic) {
  QEL_TRY(target, code_target(for_node));
  QEL_TRY(ks, load_knocks_or_refuse());
  const std::uint64_t now = platform::clock::now_ms();
  auto surfaces = parse_surfaces(surfaces_arg);
  if (!surfaces) return refuse(surfaces.error());
  QEL_TRY_VOID(check_admits(*surfaces, admit_node));
  const auto store_subnets = store::subnet::load_store().subnets;
  QEL_TRY(seal_to, seal_subnets(store_subnets, subnet_args));

  store::KnockCode code;
  QEL_TRY(handed_out, mint_secret(code, store_subnets, seal_to));
  code.target = target;
  code.tier = for_node ? store::KnockTier::Node : store::KnockTier::Endpoint;
  code.surfaces = *surfaces;
  code.created_ms = now;
  code.expires_ms = now + store::knock::code_life_ms;
  if (monic) code.monic = store::MonicImprint{target, *monic};
  code.directionality = store::Directionality::OneWay;
  code.admit_node = admit_node;
  ks.codes.push_back(code);
  if (auto saved = store::knock::save_store(ks); !saved) return refuse("KNOCK_FAIL: " + saved.error().text);
  print_minted(code, handed_out, seal_to);
  return {};
}

}  // namespace

int cmd_new_code(const std::optional<std::string>& surfaces_arg, bool for_node, bool admit_node,
                 const std::vector<std::string>& subnet_args, const std::optional<std::string>& monic) {
  auto done = new_code(surfaces_arg, for_node, admit_node, subnet_args, monic);
  return done ? 0 : done.error();
}

int redeem_local(std::string_view code_text, bool open_own_side) {
  auto who = resolve_knocker(std::nullopt);
  if (!who) {
    say(who.error());
    return 1;
  }
  const std::string node = self_node_id_hex();
  const std::string redeemer = who->value_or(node);
  if (auto ks = load_knocks_or_refuse(); !ks) return ks.error();
  const std::uint64_t now = platform::clock::now_ms();

  int status = 0;
  std::optional<store::KnockCode> code;
  std::vector<std::string> two_way, notes;
  // Judged, granted and spent under the knock store's lock, as the brain does for a
  // code presented from another node.
  auto saved = store::knock::modify([&](store::KnockStore& ks) -> qel::Result<bool, std::string> {
    auto claim = ks.redeem_code(code_text, redeemer, node, now, store::knock::redeem_limit);
    if (!claim) {
      say("KNOCK_REDEEM_REFUSED: " + store::knock::refusal_reason(claim.error()));
      status = 1;
      return false;
    }
    code = *ks.find_code(code_text);
    auto access = store::access::load_store();
    if (!access) {
      say("ACCESS_DEGRADED: " + access.error().text());
      say("KNOCK_CODE_UNSPENT: the code was NOT used " + std::string(kDash) + " repair the store and retry");
      status = 1;
      return false;
    }
    const auto grant = store::knock::rules_for_grant(*code, {*who, node});
    for (const auto& spec : grant.rules)
      if (auto declined = store::knock::write_grant(*access, grant.target, store::knock::grant_rule(spec),
                                                    grant.engine_room, grant.admit_node)) {
        say("ACCESS_REFUSED: " + *declined);
        say("KNOCK_CODE_UNSPENT: the code was NOT used");
        status = 1;
        return false;
      }
    if (auto w = store::access::save_store(*access); !w) {
      say("ACCESS_FAIL: " + w.error().text);
      say("KNOCK_CODE_UNSPENT: the code was NOT used");
      status = 1;
      return false;
    }
    if (!ks.consume_code(*claim)) {
      say("KNOCK_RACED: another redemption consumed that code first");
      say("KNOCK_CODE_UNSPENT: the code was NOT used");
      status = 1;
      return false;
    }
    if (open_own_side)
      ks.upsert_pre_auth({store::PreAuthKind::Code, std::string(code_text), store::PreAuthSide::OpensOwnSide, redeemer,
                          code->target, code->surfaces, "", false});
    std::vector<std::string> asks;
    bool added = false;
    for (const auto& o : ks.open_reverse_requests(code_text, redeemer, code->surfaces)) {
      if (o.side == store::PreAuthSide::RequestsReverse) {
        asks.push_back(o.owner);
        continue;
      }
      if (!store::knock::write_grant(*access, o.owner, sender_rule(o.subject, o.surfaces), false, false)) {
        added = true;
        two_way.push_back("reach is TWO-way " + std::string(kDash) + " " + o.owner +
                          "'s own --send-receive opened their side to " + o.subject + ".");
      }
    }
    if (added && !store::access::save_store(*access)) two_way.clear();
    if (two_way.empty())
      for (const auto& owner : asks)
        for (auto& l : record_reverse_request(ks, owner, node, *who, code->surfaces, now)) notes.push_back(std::move(l));
    return true;
  });
  if (status) return status;
  if (!saved) {
    say("KNOCK_FAIL: " + saved.error());
    return 1;
  }

  send_knock_notice(code->target, redeemer, "your invite code was redeemed by " + redeemer);
  out("redeemed " + std::string(kDash) + " " + redeemer + " may now reach " + code->target);
  out("  granted: " + surfaces_text(code->surfaces));
  if (code->admit_node)
    out("  --admit-node: the minter admitted your whole MACHINE, not just the endpoint that presented this");
  if (code->monic && !*who)
    say("MONIC_NOT_AN_ENDPOINT: this came from a person at a bare terminal, which holds no endpoint id to "
        "classify " + std::string(kDash) + " the grant stands, the note was not recorded");
  else if (code->monic)
    impart_monic(code->monic->owner, **who, code->monic->text);
  if (!two_way.empty())
    for (const auto& l : two_way) out(l);
  else if (!notes.empty())
    for (const auto& l : notes) out(l);
  else
    out("reach is ONE-directional: to let " + code->target + " reach you, they knock back.");
  return 0;
}

namespace {

int redeem_remote(const wansend::CodeRemote& route, const std::optional<std::string>& who, bool mutual) {
  const std::string node = self_node_id_hex();
  const std::string redeemer = who.value_or(node);
  if (mutual) {
    auto ks = load_knocks_or_refuse();
    if (!ks) return ks.error();
    ks->upsert_pre_auth({store::PreAuthKind::Code, route.code, store::PreAuthSide::OpensOwnSide, redeemer, "", {}, "",
                         false});
    if (auto w = store::knock::save_store(*ks); !w) {
      say("KNOCK_FAIL: the send-receive pre-authorization could not be recorded (" + w.error().text + ") " +
          std::string(kDash) + " nothing was presented, so the code is unspent");
      return 1;
    }
  }
  auto link = driver::system_link();
  auto outcome = driver::daemon_call_redeem(*link, route.node, route.code, redeemer, !who.has_value());
  using K = driver::RedeemOutcome::Kind;
  const std::string shown = node_display(outcome.node.empty() ? route.node : outcome.node);
  switch (outcome.kind) {
    case K::Refused:
      if (mutual)
        (void)store::knock::modify([&](store::KnockStore& ks) -> qel::Result<bool, std::string> {
          return ks.withdraw_pre_auths(store::PreAuthKind::Code, route.code);
        });
      say("that code was not accepted (unknown, expired, already used, or too many attempts)");
      return 1;
    case K::Unconfirmed:
      say("KNOCK_REDEEM_UNCONFIRMED: " + shown +
          " gave no answer " + std::string(kDash) +
          " it may be running a version that does not understand redemptions, or the answer was lost. NOTHING was "
          "decided about this code and it was NOT used, so it is still worth presenting again");
      return 1;
    case K::PeerSilent:
      say("KNOCK_REDEEM_PEER_SILENT: " + shown + " accepted the redemption and then answered nothing within the "
          "reply budget " + std::string(kDash) + " it may be wedged or overloaded rather than old. NOTHING was "
          "decided about this code and it was NOT used, so it is still worth presenting again");
      return 1;
    case K::Failed: say("KNOCK_REDEEM_FAILED: " + outcome.text); return 1;
    case K::Redeemed: break;
  }
  const auto& g = outcome.grant.get();
  const std::string target = g.value("target", std::string());
  std::vector<std::string> granted;
  if (g.contains("granted") && g["granted"].is_array())
    for (const auto& s : g["granted"])
      if (s.is_string()) granted.push_back(s.get<std::string>());
  const bool admit = g.value("admit_node", false);
  const bool asks_back = g.value("reverse_requested", false);

  bool two_way = false;
  if (mutual) {
    (void)store::knock::modify([&](store::KnockStore& ks) -> qel::Result<bool, std::string> {
      auto openings = ks.open_reverse_requests(route.code, target, granted);
      auto access = store::access::load_store();
      if (!access) {
        say("ACCESS_DEGRADED: the reverse rule could not be written " + std::string(kDash) + " reach stays one-way");
        return true;
      }
      bool wrote = false;
      for (const auto& o : openings)
        if (o.side == store::PreAuthSide::OpensOwnSide &&
            !store::knock::write_grant(*access, o.owner, sender_rule(o.subject, o.surfaces), false, false))
          wrote = true;
      two_way = wrote && store::access::save_store(*access).has_value();
      return true;
    });
  }
  for (const auto& l : redeem_success_lines(target, granted, admit, two_way)) out(l);
  if (asks_back && !two_way) {
    std::vector<std::string> lines;
    auto r = store::knock::modify([&](store::KnockStore& ks) -> qel::Result<bool, std::string> {
      lines = record_reverse_request(ks, target, route.node, who, granted, platform::clock::now_ms());
      return who.has_value();
    });
    if (!r)
      say("KNOCK_REQUEST_UNSAVED: " + target + " asked to reach you back and the request could not be stored " +
          std::string(kDash) + " your own grant STANDS; ask them to knock you if you want to open the way back");
    else
      for (const auto& l : lines) out(l);
  }
  return 0;
}

}  // namespace

int cmd_redeem(std::string_view code, bool send_only, bool send_receive) {
  if (auto refused = directionality_refusal("redeem", send_only, send_receive)) {
    say(*refused);
    return 1;
  }
  auto who = resolve_knocker(std::nullopt);
  if (!who) {
    say(who.error());
    return 1;
  }
  auto route = wansend::resolve_knock_code(code);
  return std::visit(
      [&](const auto& r) -> int {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, wansend::CodeNotSealed>) {
          return redeem_local(code, send_receive);
        } else if constexpr (std::is_same_v<T, wansend::CodeLocal>) {
          return redeem_local(r.code, send_receive);
        } else if constexpr (std::is_same_v<T, wansend::CodeRemote>) {
          return redeem_remote(r, *who, send_receive);
        } else if constexpr (std::is_same_v<T, wansend::CodeUnreadable>) {
          say("KNOCK_CODE_UNREADABLE: no subnet this machine belongs to can open that code " + std::string(kDash) +
              " it was sealed to a subnet you are not in, or it is not intact. Nothing about it can be told apart "
              "from here");
          return 1;
        } else if constexpr (std::is_same_v<T, wansend::CodeNoRoute>) {
          say("KNOCK_CODE_NO_ROUTE: that code points at node " + r.prefix + std::string(kEllipsis) + " in " +
              r.subnet + ", and no node by that key is known there yet. The machine that minted it has to be seen "
              "in the subnet before it can be reached");
          return 1;
        } else if constexpr (std::is_same_v<T, wansend::CodeAmbiguous>) {
          say("KNOCK_CODE_AMBIGUOUS: " + r.text);
          return 1;
        } else {
          say("KNOCK_REDEEM_FAILED: " + r.text);
          return 1;
        }
      },
      route);
}

}  // namespace qel::cli::knock
