#include "platform/result.hpp"
#include "wire/local/node_address.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "proto/base32.hpp"
#include "proto/identity.hpp"

namespace qel::wire::msg {
namespace {

namespace json = proto::json;

struct Key {
  std::array<std::uint8_t, 32> bytes;
  std::string hex;
};

Key test_key() {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  auto kp = proto::identity::keypair_from_seed(seed);
  return {kp.public_key().bytes(), proto::identity::to_hex(kp.public_key())};
}

qel::Result<NodeAddress, NodeAddressError> read(const std::string& text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return read_node_address(*v);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(NodeAddress, IdTextForms) {
  Key k = test_key();
  std::string b32 = proto::base32::encode(k.bytes);
  ASSERT_EQ(b32.size(), 52u);
  for (const std::string& id : {k.hex, b32, lower(b32)}) {
    auto a = read(R"({"id":")" + id + R"(","addrs":[]})");
    ASSERT_TRUE(a.has_value()) << id << ": " << a.error().message;
    EXPECT_EQ(a->id, k.bytes) << id;
    EXPECT_TRUE(a->addrs.empty());
  }
  struct Bad {
    std::string id;
    std::string message;
  };
  const Bad bad[] = {
      {upper(k.hex), "invalid hex"},
      {"0200000000000000000000000000000000000000000000000000000000000000", "invalid ed25519 public key"},
      {"!!", "invalid base32"},
      {"AAA", "invalid base32"},
      {"AAAA", "bad length: expected 32 bytes, got 2"},
      {"AAAAAAAA", "bad length: expected 32 bytes, got 5"},
  };
  for (const auto& b : bad) {
    auto a = read(R"({"id":")" + b.id + R"(","addrs":[]})");
    ASSERT_FALSE(a.has_value()) << b.id;
    EXPECT_TRUE(a.error().bad_id) << b.id;
    EXPECT_EQ(a.error().message, b.message) << b.id;
  }
}

TEST(NodeAddress, TransportsReadInAnyOrderAndWriteBack) {
  Key k = test_key();
  std::string custom_inline = R"({"Custom":{"id":9,"data":{"Inline":{"size":3,"data":[1,2,3)";
  for (int i = 3; i < 30; ++i) custom_inline += ",0";
  custom_inline += "]}}}}";
  auto a = read(R"({"addrs":[{"Ip":"10.0.0.1:443"},{"Relay":"https://relay.example/"},{"Ip":"[::1]:80"},)" +
                custom_inline + R"(,{"Custom":{"id":1,"data":{"Heap":[65]}}},{"Ip":"10.0.0.1:443"}],"id":")" +
                k.hex + R"("})");
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_EQ(a->addrs.size(), 5u);  // the repeated Ip entry is kept once
  EXPECT_EQ(a->addrs[0], NodeAddress::Transport(NodeAddress::Ip{"10.0.0.1:443"}));
  EXPECT_EQ(a->addrs[1], NodeAddress::Transport(NodeAddress::Relay{"https://relay.example/"}));
  EXPECT_EQ(a->addrs[2], NodeAddress::Transport(NodeAddress::Ip{"[::1]:80"}));
  EXPECT_EQ(a->addrs[3], NodeAddress::Transport(NodeAddress::Custom{9, std::string("\x01\x02\x03", 3)}));
  EXPECT_EQ(a->addrs[4], NodeAddress::Transport(NodeAddress::Custom{1, "A"}));

  auto back = read_node_address(write_node_address(*a));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, *a);

  // Custom data longer than the inline buffer goes on the heap.
  NodeAddress big{k.bytes, {NodeAddress::Custom{2, std::string(31, 'x')}}};
  std::string text = json::to_compact(write_node_address(big));
  EXPECT_NE(text.find(R"("Heap":[120,)"), std::string::npos) << text;
  EXPECT_EQ(*read_node_address(write_node_address(big)), big);
  NodeAddress small{k.bytes, {NodeAddress::Custom{2, ""}}};
  text = json::to_compact(write_node_address(small));
  EXPECT_NE(text.find(R"("Inline":{"size":0,"data":[0,)"), std::string::npos) << text;
  EXPECT_EQ(*read_node_address(write_node_address(small)), small);
}

TEST(NodeAddress, RefusedShapes) {
  Key k = test_key();
  std::string inline31 = R"({"Custom":{"id":9,"data":{"Inline":{"size":31,"data":[0)";
  for (int i = 1; i < 30; ++i) inline31 += ",0";
  inline31 += "]}}}}";
  const std::string cases[] = {
      "null",
      R"({"id":")" + k.hex + R"("})",
      R"({"addrs":[]})",
      R"({"id":")" + k.hex + R"(","addrs":[{"Ip":"1.2.3.4:5","Relay":"x"}]})",
      R"({"id":")" + k.hex + R"(","addrs":[{"Tcp":"x"}]})",
      R"({"id":")" + k.hex + R"(","addrs":["Relay"]})",
      R"({"id":")" + k.hex + R"(","addrs":[{"Ip":"1.2.3:5"}]})",
      R"({"id":")" + k.hex + R"(","addrs":[{"Ip":"1.2.3.4"}]})",
      R"({"id":")" + k.hex + R"(","addrs":[{"Ip":"::1:80"}]})",
      R"({"id":")" + k.hex + R"(","addrs":[{"Ip":"1.2.3.4:65536"}]})",
      R"({"id":")" + k.hex + R"(","addrs":[)" + inline31 + "]}",
      R"({"id":")" + k.hex + R"(","addrs":[{"Custom":{"id":1,"data":{"Inline":{"size":1,"data":[1]}}}}]})",
  };
  for (const auto& c : cases) {
    auto a = read(c);
    ASSERT_FALSE(a.has_value()) << c;
    EXPECT_FALSE(a.error().bad_id) << c;
    EXPECT_FALSE(a.error().message.empty());
  }
  EXPECT_EQ(read(R"({"addrs":[]})").error().message, "missing field `id`");
  EXPECT_EQ(read(R"({"id":")" + k.hex + R"(","addrs":[{"Ip":"1.2.3:5"}]})").error().message,
            "invalid socket address syntax");
}

TEST(NodeAddress, SocketAddressText) {
  EXPECT_EQ(parse_socket_addr("127.0.0.1:1").value(), "127.0.0.1:1");
  EXPECT_EQ(parse_socket_addr("[0:0:0:0:0:0:0:1]:9").value(), "[::1]:9");
  EXPECT_EQ(parse_socket_addr("[fe80::1%3]:9").value(), "[fe80::1%3]:9");
  for (auto bad : {"", ":1", "127.0.0.1:", "127.0.0.1:x", "[::1]", "[::1]9", "01.2.3.4:5", "host:80"})
    EXPECT_FALSE(parse_socket_addr(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qel::wire::msg
