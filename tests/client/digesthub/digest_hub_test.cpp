#include "client/digesthub/digest_hub.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <stop_token>
#include <thread>

#include "client/ipc.hpp"
#include "proto/json_build.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/envelope.hpp"

namespace qel::client::digesthub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wire::msg::DigestEntry;
using E = DigestEntry;

Turn turn(std::string input) { return Turn{std::move(input), {}, {}, false}; }

TEST(DigestPublish, VersionsMoveOnlyWithChangesAndUpdatesCarryTheChangedTail) {
  DigestHub hub;
  auto [tx, rx] = platform::chan::unbounded<DigestUpdate>();
  hub.entries["e"].subscribers.push_back(Subscriber{1, std::move(tx)});
  auto next = [&] {
    std::optional<DigestUpdate> u;
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now(), u), decltype(rx)::Wait::Item);
    return u.value_or(DigestUpdate{});
  };

  EXPECT_EQ(publish(hub, "e", {turn("a"), turn("b")}).second, 1u);
  EXPECT_EQ(next(), (DigestUpdate{1, 0, {turn("a"), turn("b")}}));
  EXPECT_EQ(publish(hub, "e", {turn("a"), turn("b")}).second, 1u);  // unchanged: nothing pushed
  EXPECT_EQ(publish(hub, "e", {turn("a"), turn("b"), turn("c")}).second, 2u);
  EXPECT_EQ(next(), (DigestUpdate{2, 2, {turn("c")}}));
  EXPECT_EQ(publish(hub, "e", {turn("a"), turn("x"), turn("c")}).second, 3u);
  EXPECT_EQ(next(), (DigestUpdate{3, 1, {turn("x"), turn("c")}}));
  publish(hub, "e", {turn("a")});
  EXPECT_EQ(next(), (DigestUpdate{4, 1, {}}));  // lost its tail: cut at the new length
  publish(hub, "e", {turn("z"), turn("a")});
  EXPECT_EQ(next(), (DigestUpdate{5, 0, {turn("z"), turn("a")}}));  // window moved: everything

  // A subscriber whose receiving end is gone is dropped by the next publish.
  { auto gone = std::move(rx); }
  publish(hub, "e", {});
  EXPECT_TRUE(hub.entries["e"].subscribers.empty());
}

// A hub on a private runtime directory, over a state home of its own.
class HubPipe : public ::testing::Test {
 protected:
  HubPipe() : env_({"XDG_RUNTIME_DIR"}) {
    env_.set("XDG_RUNTIME_DIR", run_.path().string());
    server_ = std::thread([hub = hub_, name = name_, stop = stop_.get_token()] { (void)run_server(name, hub, stop); });
    EXPECT_TRUE(qel::test::wait_until([&] { return static_cast<bool>(ipc::connect_local_socket(name_)); }, 5s));
  }
  ~HubPipe() override { stop_server(); }
  void stop_server() {
    stop_.request_stop();
    if (server_.joinable()) server_.join();
  }
  void append(const std::string& id, const std::string& line) {
    auto dir = home_.perch(id);
    fs::create_directories(dir);
    std::ofstream(dir / "digest.log", std::ios::app) << line << "\n";
    std::ofstream(dir / ".idle");
  }
  qel::Result<DigestResult, IoError> snapshot(const std::string& id) { return fetch_digest(name_, id, {}); }
  // A subscription with its first frame already asked for.
  platform::LocalStream subscribe(const std::string& id, std::uint64_t from_version) {
    auto s = dial(name_);
    EXPECT_TRUE(s);
    wire::msg::DigestSubscribeReq req;
    req.id = id;
    req.from_version = from_version;
    EXPECT_TRUE(ipc::write_envelope(*s, wire::envelope_of(req)));
    return std::move(*s);
  }
  static DigestUpdate delta(const platform::LocalStream& s) {
    auto env = ipc::read_envelope(s);
    EXPECT_TRUE(env);
    if (!env) return {};
    EXPECT_EQ(env->kind, "digest_delta");
    auto u = wire::read_msg<DigestUpdate>(env->payload);
    EXPECT_TRUE(u);
    return u.value_or(DigestUpdate{});
  }

  // The next update, when one comes within the bound.
  static std::optional<DigestUpdate> delta_within(const platform::LocalStream& s, std::chrono::seconds bound) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(bound).count())) != 1) return std::nullopt;
    return delta(s);
  }
  // An adapter "x" whose extractor prints the file named after the session, outside
  // the perch; `id` runs session "s" of it.
  fs::path extractor_endpoint(const std::string& id) {
    auto src = home_.path() / "src" / "x";
    fs::create_directories(src);
    std::ofstream(src / "manifest.toml")
        << "[adapter]\nname = \"x\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"sleep 30\"\n[digest]\nstrategy = \"fetcher\"\n"
           "extractor = \"cat {adapter_dir}/{session_id}.jsonl\"\n";
    fs::create_directories(home_.path() / "adapters/x");
    std::ofstream(home_.path() / "adapters/x/record.toml")
        << "name = \"x\"\nkind = \"harness\"\nmode = \"pointer\"\nsource_dir = \"" << src.string()
        << "\"\nregistered_at_ms = 1\nactive = true\n";
    fs::create_directories(home_.perch(id));
    std::ofstream(home_.perch(id) / "info.json")
        << R"({"id":")" << id << R"(","started":"t","pid":1,"session_id":"s","state":"online","adapter":"x"})";
    std::ofstream(home_.perch(id) / ".idle");
    return src / "s.jsonl";
  }

  qel::test::TempHome home_;
  qel::test::EnvGuard env_;
  qel::test::TempDir run_{"qel-dh"};
  std::string name_ = "qel-daemon-digest-test.sock";
  std::shared_ptr<DigestHub> hub_ = std::make_shared<DigestHub>();
  std::stop_source stop_;
  std::thread server_;
};

TEST_F(HubPipe, SnapshotsVersionTheEndpointsDigest) {
  auto none = snapshot("quiet");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (DigestResult{{}, 0}));
  EXPECT_EQ(proto::json::to_compact(wire::write_msg(*none)), R"({"version":0})");

  append("e", R"({"role":"input","text":"hello"})");
  auto one = snapshot("e");
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->digest);
  EXPECT_EQ(one->version, 1u);
  EXPECT_EQ(one->digest->turns, (std::vector<Turn>{Turn{"hello", {}, 0, false}}));
  auto same = snapshot("e");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->version, 1u);
}

TEST_F(HubPipe, UnknownKindsAreDroppedAndReprojectIsNeverAnswered) {
  append("e", R"({"role":"input","text":"q"})");
  auto s = dial(name_);
  ASSERT_TRUE(s);
  ASSERT_TRUE(ipc::write_envelope(*s, wire::Envelope::make("digest_nonsense")));
  wire::msg::DigestReprojectReq re;
  re.id = "e";
  ASSERT_TRUE(ipc::write_envelope(*s, wire::envelope_of(re)));
  ASSERT_TRUE(ipc::write_envelope(*s, wire::envelope_of(wire::msg::DigestReq{"e", 0, {}})));
  auto env = ipc::read_envelope(*s);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->kind, "digest_result");
  auto res = wire::read_msg<DigestResult>(env->payload);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->version, 1u);  // the reproject published first, the snapshot found it unchanged

  // A connection that does not open with the hello is closed without an answer.
  auto raw = ipc::connect_local_socket(name_);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(ipc::write_envelope(*raw, wire::envelope_of(wire::msg::DigestReq{"e", 0, {}})));
  EXPECT_FALSE(ipc::read_envelope(*raw));
}

TEST_F(HubPipe, SubscribersGetTheWholeDigestFirstThenEachChange) {
  auto empty = subscribe("fresh", 0);
  EXPECT_EQ(delta(empty), (DigestUpdate{0, 0, {}}));

  append("e", R"({"role":"input","text":"one"})");
  auto sub = subscribe("e", 0);
  EXPECT_EQ(delta(sub), (DigestUpdate{1, 0, {Turn{"one", {}, 0, false}}}));
  auto ahead = subscribe("e", 2);  // holds more than the hub: no first update
  ASSERT_TRUE(qel::test::wait_until(
      [&] {
        std::lock_guard g(hub_->mu);
        return hub_->entries["e"].subscribers.size() == 2;
      },
      10s));

  append("e", R"({"role":"input","text":"two"})");
  ASSERT_TRUE(notify_reproject(name_, "e"));
  EXPECT_EQ(delta(sub), (DigestUpdate{2, 1, {Turn{"two", {}, 1, false}}}));
  append("e", R"({"role":"input","text":"three"})");
  ASSERT_TRUE(snapshot("e"));
  EXPECT_EQ(delta(sub).version, 3u);
  auto first_for_ahead = delta(ahead);
  EXPECT_EQ(first_for_ahead.version, 3u);
  EXPECT_EQ(first_for_ahead.from, 2u);
}

// Nobody fetches or asks for a rebuild: what the digest is built from changes, and
// each subscriber hears of it. The records pushed into the perch, the turn that is no
// longer idle, and a harness log outside the perch that an extractor reads.
TEST_F(HubPipe, SubscribersHearEachChangeOfWhatTheDigestIsBuiltFrom) {
  append("e", R"({"role":"input","text":"one"})");
  auto sub = subscribe("e", 0);
  auto other = subscribe("e", 0);
  EXPECT_EQ(delta(sub).version, 1u);
  EXPECT_EQ(delta(other).version, 1u);
  append("e", R"({"role":"input","text":"two"})");
  const DigestUpdate two{2, 1, {Turn{"two", {}, 1, false}}};
  EXPECT_EQ(delta_within(sub, 30s), two);
  EXPECT_EQ(delta_within(other, 30s), two);
  fs::remove(home_.perch("e") / ".idle");
  EXPECT_EQ(delta_within(sub, 30s), (DigestUpdate{3, 1, {Turn{"two", {}, {}, true}}}));

  // A record the follow's rebuilds keep dropping is told of once, not on each rebuild.
  const auto harness_log = extractor_endpoint("h");
  std::ofstream(harness_log) << R"({"role":"nope"})" << "\n";
  ::testing::internal::CaptureStderr();
  auto follows = subscribe("h", 0);
  EXPECT_EQ(delta_within(follows, 30s), (DigestUpdate{0, 0, {}}));
  std::ofstream(harness_log, std::ios::app) << R"({"role":"input","text":"from the harness"})" << "\n";
  EXPECT_EQ(delta_within(follows, 30s), (DigestUpdate{1, 0, {Turn{"from the harness", {}, 1, false}}}));
  std::ofstream(harness_log, std::ios::app) << R"({"role":"agent","text":"and on"})" << "\n";
  EXPECT_EQ(delta_within(follows, 30s).value_or(DigestUpdate{}).version, 2u);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "DIGEST_SKIP:h dropped=1 first_session=s first_line=1 reason=" + said.substr(said.find("reason=") + 7))
      << said;
  EXPECT_EQ(said.find("DIGEST_SKIP", 1), std::string::npos) << said;
}

// Descriptors this process holds.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Subscribers that hang up while the digest never changes give back at once what
// each took: its place in the list, its queue's wake, its watch, its thread; and an
// endpoint that never had a turn keeps no entry. Before, each stayed until a publish
// that changed the digest.
TEST_F(HubPipe, ASubscriberThatHangsUpLeavesNothingBehind) {
  append("e", R"({"role":"input","text":"one"})");
  ASSERT_TRUE(snapshot("e"));
  const std::size_t before = open_fds();
  for (int i = 0; i < 200; ++i) {
    auto sub = subscribe(i % 2 ? "e" : "nothing-here", 0);
    EXPECT_EQ(delta(sub).version, i % 2 ? 1u : 0u);
  }
  auto left = [&] {
    std::lock_guard g(hub_->mu);
    return hub_->entries["e"].subscribers.size() + (hub_->entries.contains("nothing-here") ? 1 : 0);
  };
  EXPECT_TRUE(qel::test::wait_until([&] { return left() == 0 && open_fds() <= before; }, 30s))
      << left() << " left in the hub, " << open_fds() << " descriptors open, " << before << " before";
  ASSERT_TRUE(snapshot("e"));
  EXPECT_EQ(snapshot("e")->version, 1u) << "the endpoint kept its version";
}

// A client that stays connected, subscribed or idle, holds no thread past the server.
TEST_F(HubPipe, AStopEndsEveryConnectionWithTheServer) {
  append("e", R"({"role":"input","text":"one"})");
  auto sub = subscribe("e", 0);
  EXPECT_EQ(delta(sub).version, 1u);
  auto idle = dial(name_);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(qel::test::wait_until(
      [&] {
        std::lock_guard g(hub_->mu);
        return hub_->entries["e"].subscribers.size() == 1;
      },
      10s));

  stop_server();
  // Each connection's thread held the hub: only the fixture does now.
  ASSERT_EQ(hub_.use_count(), 1);
  EXPECT_FALSE(ipc::read_envelope(sub));
  EXPECT_FALSE(ipc::read_envelope(*idle));
}

// A digest whose JSON passes one frame of the pipe: 3,000,000 bytes of U+0001 are six
// times as many as JSON. Its snapshot and a follow's first update come whole, and a
// change after it comes as ever.
TEST_F(HubPipe, ADigestPastOneFrameIsReadWhole) {
  const std::string big(3'000'000, '\x01');
  std::string escaped;
  for (std::size_t i = 0; i < big.size(); ++i) escaped += "\\u0001";
  append("e", R"({"role":"input","text":")" + escaped + R"("})");
  auto one = snapshot("e");
  ASSERT_TRUE(one) << one.error().text;
  ASSERT_TRUE(one->digest);
  ASSERT_EQ(one->digest->turns.size(), 1u);
  EXPECT_EQ(one->digest->turns[0].input, big);
  EXPECT_GT(proto::json::to_compact(wire::write_msg(*one)).size(), ipc::max_frame);

  auto sub = subscribe("e", 0);
  auto first = read_whole(sub);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->kind, "digest_delta");
  auto u = wire::read_msg<DigestUpdate>(first->payload);
  ASSERT_TRUE(u);
  ASSERT_EQ(u->turns.size(), 1u);
  EXPECT_EQ(u->turns[0].input, big);
  append("e", R"({"role":"input","text":"small"})");
  ASSERT_TRUE(notify_reproject(name_, "e"));
  EXPECT_EQ(delta(sub), (DigestUpdate{2, 1, {Turn{"small", {}, 1, false}}}));
}

// Pieces and their bound, over a pair of connected sockets: each side of the pipe holds
// no more of one digest than the bound, and says so in words.
class Pieces : public ::testing::Test {
 protected:
  Pieces() { connect(); }
  void connect() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    writer_ = platform::LocalStream(platform::Fd(fds[0]));
    reader_ = platform::LocalStream(platform::Fd(fds[1]));
  }
  // Writes on a thread of its own (the socket holds less than a piece) and reads, on a
  // connection of its own.
  qel::Result<wire::Envelope, IoError> through(proto::json::JsonValue payload, std::size_t write_bound,
                                               std::size_t read_bound) {
    connect();
    qel::Result<void, IoError> wrote;
    std::thread w([&] {
      wrote = write_whole(writer_, "digest_result", std::move(payload), write_bound);
      writer_.shutdown_write();
    });
    auto got = read_whole(reader_, read_bound);
    w.join();
    written_ = wrote;
    return got;
  }
  static proto::json::JsonValue text_of(std::size_t bytes) {
    auto o = proto::json::make_object();
    proto::json::set(o, "text", proto::json::make_string(std::string(bytes, 'x')));
    return o;
  }
  platform::LocalStream writer_, reader_;
  qel::Result<void, IoError> written_;
};

TEST_F(Pieces, AWholeDigestUnderTheBoundAndARefusalPastIt) {
  const std::size_t bytes = 20u * 1024u * 1024u;
  auto whole = through(text_of(bytes), whole_bound, whole_bound);
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_TRUE(written_);
  EXPECT_EQ(whole->kind, "digest_result");
  EXPECT_EQ(whole->payload.get()["text"].get<std::string>().size(), bytes);

  // Past the writer's bound: one "error" frame that gives it, and the write fails too.
  auto refused = through(text_of(bytes), bytes, whole_bound);
  ASSERT_TRUE(refused) << refused.error().text;
  auto said = refused_in_words(*refused);
  ASSERT_TRUE(said);
  EXPECT_NE(said->find("past the " + std::to_string(bytes) + " bytes the digest pipe carries"), std::string::npos)
      << *said;
  EXPECT_FALSE(written_);
  EXPECT_FALSE(refused_in_words(*whole));
}

TEST_F(Pieces, TheReaderTakesNoMoreThanItsBoundNorACutOffDigest) {
  const std::size_t bytes = 20u * 1024u * 1024u;
  auto over = through(text_of(bytes), whole_bound, bytes);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().text.find("passes the " + std::to_string(bytes) + " bytes"), std::string::npos)
      << over.error().text;

  // A writer that stops after its first piece: the reader hears the end, not a digest.
  connect();
  auto piece = proto::json::make_object();
  proto::json::set(piece, "kind", proto::json::make_string("digest_result"));
  proto::json::set(piece, "data_b64", proto::json::make_string(wire::base64_encode("{\"te")));
  proto::json::set(piece, "last", proto::json::make_bool(false));
  ASSERT_TRUE(ipc::write_envelope(writer_, wire::Envelope::make(std::string(part_kind), piece)));
  ASSERT_TRUE(ipc::write_envelope(writer_, wire::Envelope::make("digest_delta")));
  auto mixed = read_whole(reader_);
  ASSERT_FALSE(mixed);
  EXPECT_NE(mixed.error().text.find("digest cut off"), std::string::npos) << mixed.error().text;
  ASSERT_TRUE(ipc::write_envelope(writer_, wire::Envelope::make(std::string(part_kind), piece)));
  writer_.shutdown_write();
  auto ended = read_whole(reader_);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(platform::IoKind::UnexpectedEof)) << ended.error().text;
}

}  // namespace
}  // namespace qel::client::digesthub
