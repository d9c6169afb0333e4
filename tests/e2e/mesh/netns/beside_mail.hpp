// Three machines where one member's streams to another are opened and written by hand,
// through the member's own broker under its key, while messages go on beside them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"
#include "wire/mesh/notif_row.hpp"

namespace qel::e2e {

class BesideMailNetns : public ThreeMachinesNetns {
 protected:
  // A broker connection of `from`'s, dialled to `to` by its key.
  struct HandLink {
    std::optional<client::BrokerClient> broker;
    std::uint64_t conn = 0;
  };
  HandLink dial_by_hand(const Node& from, const Node& to) {
    HandLink l;
    auto b = client::BrokerClient::cold_start_pump(from.broker_name(), platform::clock::now_ms(), std::chrono::seconds(120), true);
    EXPECT_TRUE(b) << b.error().text;
    if (!b) return l;
    auto by_key = proto::json::JsonValue(nlohmann::ordered_json{{"id", to.id}, {"addrs", nlohmann::ordered_json::array()}});
    auto d = client::net_dial(*b, by_key, 0, std::nullopt);
    EXPECT_TRUE(d) << d.error().text << said_all();
    if (!d) return l;
    l.broker.emplace(std::move(*b));
    l.conn = d->conn_id;
    return l;
  }
  // A stream of the link's, its id; 0 when none was opened.
  std::uint64_t open_on(HandLink& l) {
    auto s = client::net_stream_open(*l.broker, l.conn, 0, std::nullopt, wire::msg::StreamLifetime::Durable);
    EXPECT_TRUE(s) << s.error().text << said_all();
    return s ? s->stream_id : 0;
  }

  // A notice row of `from`'s as its pump writes one into a page, a record of its own.
  static std::string notice_row(const Node& from, const std::string& id, const std::string& body) {
    wire::NotifRow row;
    row.notif_id = id;
    row.subnet = "lab";
    row.kind = "info";
    row.from_id = from.id;
    row.body = body;
    row.created_ms = 1;
    return wire::ndjson::encode_notif_record({wire::notif::Row{row}});
  }

  // `qel send <endpoint>@<owner>` on `from` with `text`: whether it was sent.
  bool sends_to(const Node& from, const std::string& endpoint, const Node& owner, const std::string& text) {
    auto sent = run(from, {"send", endpoint + "@" + owner.id.substr(0, 12)}, text + "\n");
    EXPECT_EQ(sent.code, 0) << from.name << ": " << sent.out << sent.err << said_all();
    EXPECT_TRUE(has(sent.out + sent.err, "SENT(WAN):")) << from.name << ": " << sent.out << sent.err;
    return sent.code == 0;
  }
};

}  // namespace qel::e2e
