// Fuzzes the frame body reader and the broker's request readers: any bytes are read
// as an Envelope, then its payload as the request record its kind names. Whatever
// reads must write back and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/envelope.hpp"
#include "wire/local/msg_digest.hpp"
#include "wire/local/msg_drive.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_pair.hpp"
#include "wire/local/msg_seal.hpp"
#include "wire/local/msg_seedmap.hpp"
#include "wire/local/msg_service.hpp"
#include "wire/local/msg_session.hpp"
#include "wire/local/msg_tunnel.hpp"
#include "wire/local/serve.hpp"
#include "wire/local/node_address.hpp"

namespace qel::fuzz::envelope_target {

using namespace qel::wire;
using namespace qel::wire::msg;

// Reads a payload that is already parsed JSON as the record T and holds the reader to two rules. A
// refusal must carry a message, and a record that reads must come back equal after writing. Any
// breach aborts, which is how the fuzzer learns of a failure; a refused payload with a message is
// an ordinary outcome.
template <class T>
void check(const qel::proto::json::JsonValue& payload) {
  auto r = read_msg<T>(payload);
  if (!r) {
    if (r.error().message.empty()) std::abort();
    return;
  }
  // The second read takes the JSON value straight from the writer, with no text in between, so it
  // tests the field mapping and not the JSON printer.
  auto again = read_msg<T>(write_msg(*r));
  if (!again || !(*again == *r)) std::abort();
}

// Differs from check in starting from raw text through parse_msg. A refusal simply ends the check
// here, its error left unexamined; only the round trip of an accepted record can abort.
template <class T>
void check_text(std::string_view text) {
  auto r = parse_msg<T>(text);
  if (!r) return;
  auto again = read_msg<T>(write_msg(*r));
  if (!again || !(*again == *r)) std::abort();
}

// Picks the record by the envelope's kind, so a payload {} under "resize" is tried as ResizeReq
// and nothing else. Kinds that carry the same record share a branch. A kind that matches no branch
// passes with its payload unread, so a new request kind gets no coverage until it has a branch
// here.
void dispatch(const Envelope& env) {
  const auto& k = env.kind;
  const auto& p = env.payload;
  if (k == "hello") {
    // A refused hello is passed over; an accepted one must survive the rewrite, and value() takes
    // for granted that the second read succeeds.
    if (auto h = read_hello(p); h && !(read_hello(write_msg(*h)).value() == *h)) std::abort();
  } else if (k == "kill") check<KillReq>(p);
  else if (k == "spawn" || k == "spawn-fresh") check<SpawnReq>(p);
  else if (k == "input") check<InputReq>(p);
  else if (k == "resize") check<ResizeReq>(p);
  else if (k == "subscribe") check<SubscribeReq>(p);
  else if (k == "subscribed") check<SubscribedReply>(p);
  else if (k == "unsubscribe") check<UnsubscribeReq>(p);
  else if (k == "session-teardown") check<TeardownReq>(p);
  else if (k == "bring-up") check<BringUpReq>(p);
  else if (k == "endpoint-input") check<EndpointInputReq>(p);
  else if (k == "sessions-reply") check<SessionsReply>(p);
  else if (k == "net-dial" || k == "net-dial-submit") {
    check<NetDialReq>(p);
    // check returns nothing, so the payload is read again to reach its address. The request can be
    // valid while the address in it is refused, and that is accepted; only an address that reads
    // has to round trip.
    if (auto d = read_msg<NetDialReq>(p)) {
      if (auto a = read_node_address(d->addr)) {
        auto back = read_node_address(write_node_address(*a));
        if (!back || !(*back == *a)) std::abort();
      }
    }
  } else if (k == "net-stream-open") check<NetStreamOpenReq>(p);
  else if (k == "net-stream-opener") check<NetStreamOpenerReq>(p);
  else if (k == "net-stream-send") {
    check<NetStreamSendReq>(p);
    if (auto s = read_msg<NetStreamSendReq>(p)) {
      // Data that fails to decode is fine, but decoded bytes must encode to exactly what was sent.
      // In standard base64, QR== holds the same byte as QQ== with stray low bits, so a decoder
      // that let it through would abort here.
      if (auto bytes = s->data_b64.decode(); bytes && B64::of(*bytes) != s->data_b64) std::abort();
    }
  } else if (k == "net-stream-subscribe") check<NetStreamSubscribeReq>(p);
  else if (k == "net-stream-unsubscribe") check<NetStreamUnsubscribeReq>(p);
  else if (k == "net-stream-retire") check<NetStreamRetireReq>(p);
  else if (k == "net-presence-subscribe") check<NetPresenceSubscribeReq>(p);
  else if (k == "net-streams-reply") check<NetStreamsReply>(p);
  else if (k == "net-presence-event") check<NetPresenceEvent>(p);
  else if (k == "pair-meet") check<PairMeetReq>(p);
  else if (k == "pair-join") check<PairJoinReq>(p);
  else if (k == "pair-code-submit") check<PairCodeSubmit>(p);
  else if (k == "seal-enroll") check<SealEnrollReq>(p);
  else if (k == "seal-ceremony") check<SealCeremonyReq>(p);
  else if (k == "seal-ceremony-code") check<SealCeremonyCodeReq>(p);
  else if (k == "seal-ceremony-open") check<SealCeremonyOpenEvent>(p);
  else if (k == "coordinator-image-announce") check<CoordinatorImageAnnounce>(p);
  else if (k == "adapter-apply") check<AdapterApplyReq>(p);
  else if (k == "digest_snapshot" || k == "digest_subscribe" || k == "digest_reproject") check<DigestReq>(p);
  else if (k == "digest_result") check<DigestResult>(p);
  else if (k == "seed_put") check<Seed>(p);
  else if (k == "seed_take") check<TakeReq>(p);
  else if (k == "adapter_service_status") check<AdapterServiceStatusReq>(p);
  else if (k == "adapter_service_status_report") check<AdapterServiceStatusReport>(p);
  else if (k == "adapter_service_reconcile") check<AdapterServiceReconcileReq>(p);
  else if (k == "drive_take") check<DriveTakeReq>(p);
  else if (k == "drive_write" || k == "activity_write" || k == "attach_write") check<DriveWriteReq>(p);
  else if (k == "drive_clear") check<DriveClearReq>(p);
  else if (k == "shell_launch") check<ShellLaunchReq>(p);
  else if (k == "tunnel_ensure") check<TunnelEnsureReq>(p);
  else if (k == "tunnel_ensured") check<TunnelEnsured>(p);
  else if (k == "tunnel_resolve") check<TunnelResolveReq>(p);
  else if (k == "tunnel_send") check<TunnelSendReq>(p);
  else if (k == "tunnel_recv") check<TunnelRecvReq>(p);
  else if (k == "tunnel_clear") check<TunnelClearReq>(p);
  else if (k == "serve_request") {
    // The serve records have reader and writer functions of their own, so the rules of check are
    // spelled out here instead of going through the template.
    auto r = serve::read_serve_request(p);
    if (!r && r.error().message.empty()) std::abort();
    if (r && !(serve::read_serve_request(serve::write_serve_request(*r)).value() == *r)) std::abort();
  } else if (k == "serve_result") {
    auto r = serve::read_serve_result(p);
    if (!r && r.error().message.empty()) std::abort();
    if (r && !(serve::read_serve_result(serve::write_serve_result(*r)).value() == *r)) std::abort();
  }
}

QEL_FUZZ_TARGET(envelope) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto env = read_envelope(body)) {
    // The writer's body reads back as the same envelope.
    auto again = read_envelope(write_envelope(*env));
    if (!again || !(*again == *env)) std::abort();
    // Reached only once the envelope itself has survived its round trip, so an abort further in
    // points at a payload record.
    dispatch(*env);
  } else if (env.error().message.empty()) {
    std::abort();
  }
  // The same bytes read straight as a few records with positioned errors.
  check_text<SpawnReq>(body);
  check_text<SubscribedReply>(body);
  check_text<TunnelEnsured>(body);
  // Turn and ServiceStatus have no branch of their own in dispatch; here they are read as whole
  // records.
  check_text<Turn>(body);
  check_text<ServiceStatus>(body);
  return 0;
}

}  // namespace qel::fuzz::envelope_target
