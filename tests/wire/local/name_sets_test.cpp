#include "wire/local/name_sets.hpp"

#include <gtest/gtest.h>

namespace qel::wire {
namespace {

using msg::AttachClientPolicy;
using msg::AttachIntent;
using Names = std::set<std::string>;

msg::SessionInfo session(std::string endpoint) {
  msg::SessionInfo s;
  s.endpoint = std::move(endpoint);
  s.adapter = "sh";
  return s;
}

TEST(HostedEndpointSet, KeepsNonEmptyEndpointsOnceInByteOrder) {
  struct Case {
    std::vector<std::string> endpoints;
    Names want;
  };
  const std::vector<Case> cases = {
      {{"b", "", "a", "b"}, {"a", "b"}},
      {{"", ""}, {}},
      {{}, {}},
      {{"a", "B", " "}, {" ", "B", "a"}},
  };
  for (const auto& c : cases) {
    std::vector<msg::SessionInfo> sessions;
    for (const auto& e : c.endpoints) sessions.push_back(session(e));
    auto got = livehost::hosted_endpoint_set(std::move(sessions));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), std::vector<std::string>(c.want.begin(), c.want.end()));
  }
  EXPECT_EQ(*livehost::hosted_endpoint_set({session("a"), session("B")}).begin(), "B");
}

TEST(PoliciesBelowMinimum, KeepsTheApplicablePoliciesInOrder) {
  const AttachClientPolicy control{"2.0.0", {"windows"}, {AttachIntent::Control}, "control needs 2"};
  const AttachClientPolicy take_only{"2.0.0", {"windows"}, {AttachIntent::Take}, "take is control"};
  const AttachClientPolicy blank{"2.0.0", {"windows"}, {AttachIntent::Control}, "  "};
  const AttachClientPolicy unparsable{"two", {"windows"}, {AttachIntent::Control}, "bad version"};
  const AttachClientPolicy viewer{"1.5.0", {"windows", "linux"}, {AttachIntent::Viewer, AttachIntent::Control}, "v"};
  const AttachClientPolicy other_platform{"9.0.0", {"linux"}, {AttachIntent::Control}, "linux only"};
  const std::vector<AttachClientPolicy> table = {control, take_only, blank, unparsable, viewer, other_platform};

  struct Case {
    std::string version;
    AttachIntent intent;
    std::vector<AttachClientPolicy> want;
  };
  const std::vector<Case> cases = {
      {"1.0.0", AttachIntent::Take, {control, viewer}},
      {"1.0.0", AttachIntent::Control, {control, viewer}},
      {"1.0.0", AttachIntent::Viewer, {viewer}},
      {"1.5.0", AttachIntent::Take, {control}},
      {"2.0.0", AttachIntent::Take, {}},
      {"junk", AttachIntent::Take, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brain::policies_below_minimum(table, {c.version, "windows"}, c.intent), c.want) << c.version;
  EXPECT_TRUE(brain::policies_below_minimum({}, {"0.0.1", "windows"}, AttachIntent::Take).empty());
}

TEST(AdvertisedNames, TheEngineRoomOnlyWhileItAdvertises) {
  struct Case {
    std::vector<std::string> names;
    bool advertises;
    Names want;
  };
  const std::vector<Case> cases = {
      {{"b", "engine-room", "a", "b"}, false, {"a", "b"}},
      {{"b", "engine-room", "a", "b"}, true, {"a", "b", "engine-room"}},
      {{}, false, {}},
      {{}, true, {}},
      {{"engine-room"}, false, {}},
      {{"Engine-room", "engine-room ", "xengine-room", "engine-roo"}, false,
       {"Engine-room", "engine-roo", "engine-room ", "xengine-room"}},
      {{"a", "Z"}, false, {"Z", "a"}},
  };
  for (const auto& c : cases) {
    auto got = registryhost::advertised_names(c.names, c.advertises);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), std::vector<std::string>(c.want.begin(), c.want.end()));
  }
  bool hidden = false;
  EXPECT_EQ(registryhost::drop_hidden_engine_room({"b", "engine-room", "a", "engine-room", "b"}, hidden),
            (std::vector<std::string>{"b", "a", "b"}));
  bool shown = true;
  EXPECT_EQ(registryhost::drop_hidden_engine_room({"b", "engine-room"}, shown),
            (std::vector<std::string>{"b", "engine-room"}));
}

}  // namespace
}  // namespace qel::wire
