#include "cli/attach/attach_link.hpp"

#include "client/brain_requests.hpp"
#include "wire/local/attach_record.hpp"
#include "wire/mesh/attach_lines.hpp"

namespace qel::cli::rc {

namespace {

namespace am = wire::msg::attach;

SendResult send_record(client::BrokerClient& b, const AttachLink& link, wire::msg::AttachRecord rec) {
  auto r = client::net_stream_send(b, link.id, wire::ndjson::encode_attach_record(rec), 0, std::nullopt, false);
  if (!r) return std::unexpected(r.error().text);
  return {};
}

}  // namespace

SendResult send_input(client::BrokerClient& b, const AttachLink& link, std::string_view bytes, std::uint64_t op_id) {
  if (link.mode == AttachLink::Mode::Stream)
    return send_record(b, link, {am::Input{wire::B64::of(bytes), op_id}});
  auto r = client::send_input(b, bytes, op_id, wire::msg::Minter::Rc, false);
  if (!r) return std::unexpected(r.error().text);
  return {};
}

SendResult send_resize(client::BrokerClient& b, const AttachLink& link, std::uint16_t rows, std::uint16_t cols) {
  if (link.mode == AttachLink::Mode::Stream) return send_record(b, link, {am::Resize{rows, cols}});
  auto r = client::resize(b, rows, cols);
  if (!r) return std::unexpected(r.error().text);
  return {};
}

SendResult send_ceremony_code(client::BrokerClient& b, const AttachLink& link, std::uint64_t ceremony_id,
                              std::optional<std::string> code, std::optional<std::string> signature_hex,
                              std::optional<std::pair<std::string, std::string>> enroll) {
  if (link.mode == AttachLink::Mode::Stream) {
    am::SealCeremonyCode c;
    c.ceremony_id = ceremony_id;
    c.code = std::move(code);
    c.signature_hex = std::move(signature_hex);
    if (enroll) {
      c.enroll_pubkey_hex = enroll->first;
      c.enroll_backend_kind = enroll->second;
    }
    return send_record(b, link, {std::move(c)});
  }
  auto r = client::seal_ceremony_code(b, ceremony_id, std::move(code), std::move(signature_hex), std::move(enroll));
  if (!r) return std::unexpected(r.error().text);
  return {};
}

void send_finish(client::BrokerClient& b, const AttachLink& link) {
  if (link.mode == AttachLink::Mode::Stream) {
    (void)client::net_stream_send(b, link.id, "", 0, std::nullopt, true);
    return;
  }
  (void)client::unsubscribe(b, link.id, link.gen);
}

}  // namespace qel::cli::rc
