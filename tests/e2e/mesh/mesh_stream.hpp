// A connection-bound mesh stream opened through a node's broker, as a remote attach or
// fetch opens one, and the attach carried on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "platform/clock.hpp"
#include "proto/json.hpp"
#include "wire/local/attach_record.hpp"
#include "wire/mesh/attach_lines.hpp"

namespace qel::e2e {

// The broker client of `broker` and a new stream on its connection to node `to_id`;
// none when the broker, the dial or the open refused.
inline std::optional<std::pair<client::BrokerClient, std::uint64_t>> open_mesh_stream(const std::string& broker,
                                                                                     const std::string& to_id) {
  using namespace std::chrono_literals;
  auto c = client::BrokerClient::cold_start_pump(broker, platform::clock::now_ms(), 10s, true);
  if (!c) return std::nullopt;
  auto addr = proto::json::JsonValue(nlohmann::ordered_json{{"id", to_id}, {"addrs", nlohmann::ordered_json::array()}});
  auto d = client::net_dial(*c, addr, 0, std::nullopt);
  if (!d) return std::nullopt;
  auto s = client::net_stream_open(*c, d->conn_id, 0, std::nullopt, wire::msg::StreamLifetime::ConnectionBound);
  if (!s) return std::nullopt;
  return std::pair<client::BrokerClient, std::uint64_t>{std::move(*c), s->stream_id};
}

// The terminal output that one attach stream carried, gathered record by record.
class AttachStream {
 public:
  AttachStream(client::BrokerClient b, std::uint64_t id) : b_(std::move(b)), id_(id) {}
  client::BrokerClient& brain() { return b_; }
  std::uint64_t id() const { return id_; }

  bool send(const wire::msg::AttachRecord& rec) {
    return client::net_stream_send(b_, id_, wire::ndjson::encode_attach_record(rec), 0, std::nullopt, false)
        .has_value();
  }
  // The same with an op id, so the broker answers whether it took the record.
  bool send_answered(const wire::msg::AttachRecord& rec) {
    return client::net_stream_send(b_, id_, wire::ndjson::encode_attach_record(rec), ++answered_op_,
                                   wire::msg::Minter::Rc, false)
        .has_value();
  }
  std::uint64_t last_answered_op() const { return answered_op_; }
  bool type(const std::string& text) { return send({wire::msg::attach::Input{wire::B64::of(text), ++op_}}); }

  // Reads until the output holds `needle` or `limit` passes.
  bool await_output(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_.find(needle) == std::string::npos) {
      auto in = b_.await_reply(deadline);
      if (!in) return false;
      auto* d = std::get_if<client::InboundStreamData>(&*in);
      if (!d || d->event.stream_id != id_) continue;
      for (auto& rec : lines_.decode(d->data)) {
        if (auto* o = std::get_if<wire::msg::attach::Output>(&rec.v))
          if (auto bytes = o->data_b64.decode()) out_ += *bytes;
        records_.push_back(std::move(rec));
      }
    }
    return true;
  }
  const std::string& output() const { return out_; }
  const std::vector<wire::msg::AttachRecord>& records() const { return records_; }
  // Reads until the stream's end; false when `limit` passes first. The records seen
  // on the way are counted and kept.
  bool await_end(std::size_t* records, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto in = b_.await_reply(deadline);
      if (!in) return false;
      if (auto* d = std::get_if<client::InboundStreamData>(&*in); d && d->event.stream_id == id_)
        for (auto& rec : lines_.decode(d->data)) {
          ++*records;
          records_.push_back(std::move(rec));
        }
      if (auto* e = std::get_if<wire::msg::NetStreamEof>(&*in); e && e->stream_id == id_) return true;
    }
  }

 private:
  client::BrokerClient b_;
  std::uint64_t id_;
  std::uint64_t op_ = 0;
  std::uint64_t answered_op_ = platform::clock::now_ms() << 12;  // apart from any other op's id on that broker
  std::string out_;
  std::vector<wire::msg::AttachRecord> records_;
  wire::ndjson::AttachRecordDecoder lines_;
};

// A stream from `broker` to `node` carrying an attach request of `intent` for
// `endpoint`, with this process's brain subscribed to what comes back.
inline std::optional<AttachStream> open_attach(const std::string& broker, const std::string& node,
                                               wire::msg::AttachIntent intent, const std::string& endpoint) {
  auto opened = open_mesh_stream(broker, node);
  if (!opened) return std::nullopt;
  std::optional<AttachStream> s;
  s.emplace(std::move(opened->first), opened->second);
  wire::msg::attach::Request req;
  req.intent = intent;
  req.endpoint_id = endpoint;
  req.gen = platform::clock::now_ms();
  if (!s->send({req})) return std::nullopt;
  if (!client::net_stream_subscribe(s->brain(), s->id(), 0)) return std::nullopt;
  return s;
}

}  // namespace qel::e2e
