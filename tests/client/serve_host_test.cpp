#include "client/serve_host.hpp"
#include "platform/result.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/ipc.hpp"
#include "client/seed_pipe.hpp"
#include "client/seed_server_fixture.hpp"
#include "platform/fs/fs.hpp"
#include "store/perch/perch.hpp"
#include "store/serving/serving.hpp"
#include "support/files.hpp"
#include "support/serving_history.hpp"
#include "support/temp_home.hpp"

namespace qel::client::servehost {
namespace {

using namespace std::chrono_literals;
namespace serve = wire::serve;

using qel::test::marked::slurp;
using qel::test::put;

// A state home and a private runtime directory for the pipes.
class ServeHost : public ::testing::Test {
 protected:
  ServeHost() : env_({"XDG_RUNTIME_DIR"}) {
    env_.set("XDG_RUNTIME_DIR", run_.string());
  }
  ~ServeHost() override {
    if (server_) (void)seedmap::stop_barrier(name_);
  }
  // The seed pipe with the serve executor behind it.
  void start(seedmap::ServeHandler handler = serve_request_frame) {
    server_.emplace(name_, std::make_shared<seedmap::SeedMap>(), std::move(handler));
    ASSERT_TRUE(server_->bound()) << server_->bind_error();
  }
  // `n` files served under long names; the registry's entries in its order.
  std::vector<proto::ServedEntry> serve_many(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto f = put(home_.path() / "pub" / ("f" + std::to_string(i)), "x");
      auto name = std::string(200, 'n') + std::to_string(i);
      EXPECT_TRUE(run(ServeRequest{serve::req::Add{f.string(), name, std::nullopt}}));
    }
    auto reg = store::serving::read_registry_at(store::perch::serve_registry_path_in(home_.path()));
    EXPECT_TRUE(reg);
    return reg ? reg->entries : std::vector<proto::ServedEntry>{};
  }
  qel::Result<ServeResult, std::string> run(const ServeRequest& r, std::uint64_t now = 1000) {
    return handle_serve_request(home_.path(), r, now);
  }

  qel::test::TempHome home_;
  qel::test::EnvGuard env_;
  qel::test::TempDir tmp_{"qel-serve"};
  std::filesystem::path run_ = tmp_.path();
  std::string name_ = "qel-daemon-seed-servetest.sock";
  std::optional<qel::test::SeedServer> server_;
};

TEST_F(ServeHost, AttachServesTheBytesOfSendTime) {
  auto src = put(home_.path() / "work" / "notes.txt", "as sent");
  auto r = run(ServeRequest{serve::req::Attach{src.string(), std::nullopt, std::string("alpha"), 60000, std::nullopt}});
  ASSERT_TRUE(r) << r.error();
  auto* a = std::get_if<serve::res::Attached>(&r->v);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes, 7u);
  EXPECT_EQ(a->entry.served_name, "notes.txt");
  EXPECT_EQ(a->entry.kind, proto::ServedKind::Attachment);
  EXPECT_EQ(a->entry.ttl_ms, std::optional<std::uint64_t>(60000));
  EXPECT_EQ(a->entry.origin, std::optional<std::string>("alpha"));
  EXPECT_EQ(a->entry.registered_at_ms, 1000u);
  put(src, "edited after the send");
  EXPECT_EQ(slurp(a->entry.path), "as sent");

  // The registry on disk holds the entry; a second attach of the same file is a new one.
  auto reg = store::serving::read_registry_at(store::perch::serve_registry_path_in(home_.path()));
  ASSERT_TRUE(reg) << reg.error().text;
  ASSERT_EQ(reg->entries.size(), 1u);
  EXPECT_EQ(reg->entries[0], a->entry);
  auto again = run(ServeRequest{serve::req::Attach{src.string(), std::nullopt, std::nullopt, 1, std::nullopt}});
  ASSERT_TRUE(again);
  auto* b = std::get_if<serve::res::Attached>(&again->v);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->entry.served_name, "notes~1.txt");
  EXPECT_EQ(slurp(b->entry.path), "edited after the send");
}

TEST_F(ServeHost, AttachRefusalsLeaveNothingBehind) {
  auto dir = home_.path() / "work";
  std::filesystem::create_directories(dir);
  auto r = run(ServeRequest{serve::req::Attach{dir.string(), std::nullopt, std::nullopt, 1, std::nullopt}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "an attachment must be a regular file");
  auto f = put(dir / "f", "x");
  auto bad_name = run(ServeRequest{serve::req::Attach{f.string(), std::string("a/b"), std::nullopt, 1, std::nullopt}});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error(), "invalid served name");
  auto snaps = store::perch::serve_snapshots_dir_in(home_.path());
  std::error_code ec;
  if (std::filesystem::exists(snaps, ec)) {
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(snaps), std::filesystem::directory_iterator{}), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(store::perch::serve_registry_path_in(home_.path()), ec));
}

TEST_F(ServeHost, AddRemoveListAndScope) {
  auto registry = store::perch::serve_registry_path_in(home_.path());
  auto empty = run(ServeRequest{serve::req::List{}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (ServeResult{serve::res::Listed{}}));
  EXPECT_FALSE(std::filesystem::exists(registry));

  auto f = put(home_.path() / "pub" / "report.pdf", "pdf");
  auto a = run(ServeRequest{serve::req::Add{f.string(), std::nullopt, std::nullopt}});
  auto a2 = run(ServeRequest{serve::req::Add{f.string(), std::string("other"), std::nullopt}});
  ASSERT_TRUE(a && a2);
  auto e = std::get<serve::res::Entry>(a->v).entry;
  EXPECT_EQ(std::get<serve::res::Entry>(a2->v).entry, e);
  EXPECT_FALSE(e.ttl_ms);

  auto scoped = run(ServeRequest{serve::req::AddScoped{f.string(), std::nullopt, std::nullopt, 500, "peer"}});
  ASSERT_TRUE(scoped);
  auto s = std::get<serve::res::Entry>(scoped->v).entry;
  EXPECT_EQ(s.id, e.id);
  EXPECT_EQ(s.ttl_ms, std::optional<std::uint64_t>(500));
  EXPECT_EQ(s.audience, std::optional<std::string>("peer"));

  auto gone = run(ServeRequest{serve::req::Remove{"report.pdf"}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(std::get<serve::res::Removed>(gone->v).entry, s);
  auto missing = run(ServeRequest{serve::req::Remove{"report.pdf"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "SERVE_NOT_FOUND: report.pdf");
  EXPECT_TRUE(std::filesystem::exists(f));
}

TEST_F(ServeHost, TheReaperRemovesOnlyEntriesWhoseLifetimeRanOut) {
  const auto registry = store::perch::serve_registry_path_in(home_.path());
  // Nothing served yet: nothing is made.
  ASSERT_TRUE(reap_served_registry(home_.path(), 5000));
  EXPECT_FALSE(std::filesystem::exists(registry));

  auto f = put(home_.path() / "pub" / "a.txt", "a");
  auto g = put(home_.path() / "pub" / "b.txt", "b");
  auto h = put(home_.path() / "pub" / "c.txt", "c");
  auto short_lived =
      run(ServeRequest{serve::req::Attach{f.string(), std::string("short"), std::nullopt, 100, std::nullopt}});
  ASSERT_TRUE(short_lived);
  const auto copy = std::get<serve::res::Attached>(short_lived->v).entry.path;
  auto kept = run(ServeRequest{serve::req::Attach{g.string(), std::string("long"), std::nullopt, 60000, std::nullopt}});
  ASSERT_TRUE(kept);
  const auto kept_copy = std::get<serve::res::Attached>(kept->v).entry.path;
  ASSERT_TRUE(run(ServeRequest{serve::req::Add{h.string(), std::nullopt, std::nullopt}}));
  // A scoped entry of the user's own file expires too, and its file is not ours to delete.
  ASSERT_TRUE(run(ServeRequest{serve::req::AddScoped{h.string(), std::nullopt, std::nullopt, 100, "someone"}}));
  ASSERT_TRUE(std::filesystem::exists(copy));

  ASSERT_TRUE(reap_served_registry(home_.path(), 1050));
  auto before = run(ServeRequest{serve::req::List{}});
  ASSERT_TRUE(before);
  EXPECT_EQ(std::get<serve::res::Listed>(before->v).entries.size(), 3u);

  ASSERT_TRUE(reap_served_registry(home_.path(), 5000));
  auto after = run(ServeRequest{serve::req::List{}});
  ASSERT_TRUE(after);
  std::vector<std::string> names;
  for (const auto& e : std::get<serve::res::Listed>(after->v).entries) names.push_back(e.served_name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"long"}));
  // The expired attachment's snapshot is gone from disk; the live one and the user's files stay.
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_TRUE(std::filesystem::exists(kept_copy));
  EXPECT_EQ(slurp(f), "a");
  EXPECT_EQ(slurp(h), "c");
}

TEST_F(ServeHost, TheReaperPassesOverACopyDeletedByHand) {
  auto f = put(home_.path() / "pub" / "a.txt", "a");
  auto r = run(ServeRequest{serve::req::Attach{f.string(), std::string("a"), std::nullopt, 100, std::nullopt}});
  ASSERT_TRUE(r);
  std::filesystem::remove(std::get<serve::res::Attached>(r->v).entry.path);
  ASSERT_TRUE(reap_served_registry(home_.path(), 5000));
  auto after = run(ServeRequest{serve::req::List{}});
  ASSERT_TRUE(after);
  EXPECT_TRUE(std::get<serve::res::Listed>(after->v).entries.empty());
  EXPECT_EQ(slurp(f), "a");
}

TEST_F(ServeHost, DocsAndLanAnswersWithoutTheRegistry) {
  // A registry that does not read does not stop them.
  put(store::perch::serve_registry_path_in(home_.path()), "{broken");
  auto none = run(ServeRequest{serve::req::DocsStatus{}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (ServeResult{serve::res::DocsStatus{}}));
  docshost::publish_bound_port(41234);
  auto bound = run(ServeRequest{serve::req::DocsStatus{}});
  docshost::publish_bound_port(0);
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, (ServeResult{serve::res::DocsStatus{41234, std::nullopt}}));
  // A listener that could not bind: the answer says why, as the daemon's log did.
  docshost::publish_unbound_reason("port 5474: Address already in use");
  auto unbound = run(ServeRequest{serve::req::DocsStatus{}});
  docshost::publish_unbound_reason("");
  ASSERT_TRUE(unbound);
  EXPECT_EQ(*unbound, (ServeResult{serve::res::DocsStatus{std::nullopt, "port 5474: Address already in use"}}));
  auto lan = run(ServeRequest{serve::req::LanStatus{}});
  ASSERT_TRUE(lan);
  EXPECT_EQ(*lan, (ServeResult{serve::res::LanStopped{std::string("LAN_BOOTSTRAP_NOT_UP")}}));
  // Outside the daemon no listener has taken the LAN requests over: a start is refused.
  auto start = run(ServeRequest{serve::req::LanBootstrap{}});
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, (ServeResult{serve::res::LanRefused{
                        "LAN_BOOTSTRAP_REFUSED: the LAN bootstrap listener runs in the daemon, not in this process"}}));
  EXPECT_FALSE(run(ServeRequest{serve::req::List{}}));
}

TEST_F(ServeHost, ClientOverTheSeedPipe) {
  start();
  auto f = put(home_.path() / "w" / "a.txt", "abc");
  auto r = serve_request(name_, ServeRequest{serve::req::Attach{f.string(), std::nullopt, std::nullopt, 9, std::nullopt}});
  ASSERT_TRUE(r) << r.error().text;
  auto* a = std::get_if<serve::res::Attached>(&r->v);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes, 3u);
  // A refusal is an ordinary result.
  auto no = serve_request(name_, ServeRequest{serve::req::Remove{"nope"}});
  ASSERT_TRUE(no);
  EXPECT_EQ(*no, serve::refused("SERVE_NOT_FOUND: nope"));
  auto port = query_docs_port(name_);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text, kNoDocsListenerText);

  // A payload that does not decode is answered, not dropped.
  auto s = ipc::dial_local_server(name_);
  ASSERT_TRUE(s);
  ASSERT_TRUE(ipc::write_envelope(*s, wire::Envelope::make("serve_request", proto::json::JsonValue())));
  auto answer = ipc::read_envelope(*s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, "serve_result");
  EXPECT_EQ(answer->payload.get().at("outcome"), "refused");
}

TEST_F(ServeHost, AListingPastOnePageIsReadWhole) {
  const auto all = serve_many(40);
  ASSERT_EQ(all.size(), 40u);
  std::atomic<int> asked{0};
  start([&](const proto::json::JsonValue& p) {
    ++asked;
    return serve_request_frame_paged(p, 2048);
  });
  auto r = list_served(name_);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->outcome(), "listed") << proto::json::to_compact(serve::write_serve_result(*r));
  EXPECT_EQ(*r, (ServeResult{serve::res::Listed{all, false}}));
  EXPECT_GT(asked.load(), 4);
  // One request without a cursor still gets the first page, and says more follow.
  auto first = serve_request(name_, ServeRequest{serve::req::List{}});
  ASSERT_TRUE(first);
  auto* page = std::get_if<serve::res::Listed>(&first->v);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->more);
  EXPECT_LT(page->entries.size(), all.size());
  // Under the daemon's own page the whole list is one reply, as before.
  EXPECT_EQ(*run(ServeRequest{serve::req::List{}}), (ServeResult{serve::res::Listed{all, false}}));
}

TEST_F(ServeHost, AListingWhosePlaceIsRemovedStartsOver) {
  const auto all = serve_many(12);
  ASSERT_EQ(all.size(), 12u);
  // The entry the second page is to follow is removed just before that page is asked.
  std::atomic<int> removed{0};
  start([&](const proto::json::JsonValue& p) {
    auto req = serve::read_serve_request(p);
    if (req)
      if (auto* l = std::get_if<serve::req::List>(&req->v); l && l->after && removed.exchange(1) == 0)
        (void)handle_serve_request(home_.path(), ServeRequest{serve::req::Remove{*l->after}}, 1000);
    return serve_request_frame_paged(p, 1024);
  });
  auto r = list_served(name_);
  ASSERT_TRUE(r) << r.error().text;
  auto* listed = std::get_if<serve::res::Listed>(&r->v);
  ASSERT_TRUE(listed) << proto::json::to_compact(serve::write_serve_result(*r));
  ASSERT_EQ(listed->entries.size(), all.size() - 1);
  std::vector<proto::ServedEntry> kept;
  for (const auto& e : all)
    if (std::find(listed->entries.begin(), listed->entries.end(), e) != listed->entries.end()) kept.push_back(e);
  EXPECT_EQ(listed->entries, kept);
}

TEST_F(ServeHost, AListingThatNeverSettlesOrStallsIsNotTakenForWhole) {
  // A cursor that is always gone: the listing gives up after a few starts, in words.
  start([](const proto::json::JsonValue& p) {
    auto req = serve::read_serve_request(p);
    const bool after = req && std::get_if<serve::req::List>(&req->v) && std::get<serve::req::List>(req->v).after;
    proto::ServedEntry e;
    e.id = "one";
    e.path = "/p";
    e.served_name = "p";
    auto answer = after ? serve::refused(std::string(serve::kListMovedText))
                        : ServeResult{serve::res::Listed{{e}, true}};
    return wire::Envelope::make(std::string(ServeResult::kind), serve::write_serve_result(answer));
  });
  auto moving = list_served(name_);
  ASSERT_TRUE(moving);
  EXPECT_EQ(*moving, serve::refused(std::string(serve::kListMovedText)));
  (void)seedmap::stop_barrier(name_);
  server_.reset();

  // An empty page that says more follow would never end.
  name_ = "qel-daemon-seed-servestall.sock";
  start([](const proto::json::JsonValue&) {
    return wire::Envelope::make(std::string(ServeResult::kind),
                                serve::write_serve_result(ServeResult{serve::res::Listed{{}, true}}));
  });
  auto stalled = list_served(name_);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text, std::string(kUnexpectedReplyText) + "an empty page");
}

// Entries that fill the registry's bound: a change is refused with what helps, nothing
// of it is kept, and removing an entry makes room again. One entry that would pass the
// bound alone is refused with what helps it.
TEST_F(ServeHost, AChangeThatWouldPassTheRegistrysBoundIsRefusedWithNothingKept) {
  namespace sv = store::serving;
  const auto file = store::perch::serve_registry_path_in(home_.path());
  // One entry whose path (written twice: the entry and its name's owner) takes the room.
  sv::ServingRegistry reg;
  proto::ServedEntry big;
  big.id = "big";
  big.path = "/";
  big.served_name = "big";
  reg.entries.push_back(big);
  reg.name_owners["big"] = sv::NameOwner{big.path, big.kind};
  reg.next_suffix["big"] = 1;
  const std::size_t pad = (platform::fs::state_file_limit - 300 - sv::registry_text(reg).size()) / 2;
  reg.entries[0].path += std::string(pad, 'p');
  reg.name_owners["big"].path = reg.entries[0].path;
  auto saved = sv::save_registry(reg, file);
  ASSERT_TRUE(saved) << saved.error().text;

  auto f = put(home_.path() / "w" / "a.txt", "abc");
  const std::vector<ServeRequest> changes{
      ServeRequest{serve::req::Attach{f.string(), std::nullopt, std::nullopt, 1000, std::nullopt}},
      ServeRequest{serve::req::Add{f.string(), std::nullopt, std::nullopt}},
      ServeRequest{serve::req::AddScoped{f.string(), std::nullopt, std::nullopt, 1000, "peer"}},
  };
  for (const auto& c : changes) {
    auto r = run(c);
    ASSERT_FALSE(r) << c.op();
    EXPECT_EQ(r.error(),
              "SERVE_REGISTRY_FULL: the entries served now fill the serving registry's bound of 4 MiB — nothing was "
              "served; remove entries no longer needed (`qel serve rm`), then try again");
  }
  auto kept = sv::read_registry_at(file);
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(*kept, reg);
  const auto snaps = store::perch::serve_snapshots_dir_in(home_.path());
  std::error_code ec;
  if (std::filesystem::exists(snaps, ec)) {
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(snaps), std::filesystem::directory_iterator{}), 0);
  }

  // Removing the entry makes room again, its name let go with it.
  ASSERT_TRUE(run(ServeRequest{serve::req::Remove{"big"}}));
  EXPECT_TRUE(run(changes[0]));
  EXPECT_TRUE(run(changes[1]));

  // An entry that passes the bound alone is helped by no removal.
  ASSERT_TRUE(run(ServeRequest{serve::req::Remove{"a.txt"}}));
  auto alone = run(ServeRequest{
      serve::req::Add{put(home_.path() / "w" / "b.txt", "b").string(), std::string(2 << 20, 'n'), std::nullopt}});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(),
            "SERVE_REGISTRY_FULL: this entry alone would pass the serving registry's bound of 4 MiB — nothing was "
            "served; serve it under a shorter name (`--as`)");
}

// Files of one long directory (3,900 bytes of path), each served and removed in turn,
// leave their names behind: far more of them than the registry's bound holds. The
// oldest names go to make room, the latest stay for their sources, and a new add is
// taken at the end.
TEST_F(ServeHost, ServingAndRemovingLongPathsOneAfterAnotherNeverFillsTheRegistry) {
  namespace sv = store::serving;
  auto dir = home_.path() / "pub";
  while (dir.native().size() < 3900 - 250) dir /= std::string(200, 'd');
  dir /= std::string(3900 - 6 - dir.native().size(), 'd');
  std::filesystem::create_directories(dir);
  const int files = 1400;
  for (int i = 0; i < files; ++i) {
    const auto f = put(dir / ("f" + std::to_string(i)), "x");
    auto added = run(ServeRequest{serve::req::Add{f.string(), std::nullopt, std::nullopt}}, 1000 + i);
    ASSERT_TRUE(added) << i << ": " << added.error();
    ASSERT_TRUE(run(ServeRequest{serve::req::Remove{"f" + std::to_string(i)}}, 1000 + i)) << i;
  }
  const auto last = put(dir / "last", "x");
  auto added = run(ServeRequest{serve::req::Add{last.string(), std::nullopt, std::nullopt}}, 5000);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(std::get<serve::res::Entry>(added->v).entry.served_name, "last");

  const auto file = store::perch::serve_registry_path_in(home_.path());
  EXPECT_LE(std::filesystem::file_size(file), platform::fs::state_file_limit);
  auto reg = sv::read_registry_at(file);
  ASSERT_TRUE(reg) << reg.error().text;
  ASSERT_EQ(reg->entries.size(), 1u);
  EXPECT_FALSE(reg->name_owners.contains("f0"));
  EXPECT_TRUE(reg->name_owners.contains("f" + std::to_string(files - 1)));
  // The names kept are the latest let go: every one kept was let go after every one gone.
  int first_kept = files;
  for (int i = files - 1; i >= 0 && reg->name_owners.contains("f" + std::to_string(i)); --i) first_kept = i;
  for (int i = 0; i < first_kept; ++i) ASSERT_FALSE(reg->name_owners.contains("f" + std::to_string(i))) << i;
  EXPECT_GT(first_kept, 0);
}

// An older build's registry whose history of attachment names nears the bound (some
// 30,000 attachments sent and expired over the home's life): attachments sent now,
// expired and reaped, and sent again are all taken, an attachment still live keeps its
// name and its copy, and the file stays one an older build reads.
TEST_F(ServeHost, AttachmentsPastTheOldBoundAreTaken) {
  namespace sv = store::serving;
  const auto file = store::perch::serve_registry_path_in(home_.path());
  const std::string snaps = store::perch::serve_snapshots_dir_in(home_.path()).string();
  const auto history = qel::test::attachment_history(snaps, platform::fs::state_file_limit, 8192);
  ASSERT_TRUE(sv::save_registry(history, file));

  const auto f = put(home_.path() / "work" / "report.txt", "today's report");
  auto attach = [&](std::uint64_t ttl, std::uint64_t now) {
    return run(ServeRequest{serve::req::Attach{f.string(), std::nullopt, std::nullopt, ttl, std::nullopt}}, now);
  };
  auto live = attach(1'000'000'000, 2000);
  ASSERT_TRUE(live) << live.error();
  const auto live_entry = std::get<serve::res::Attached>(live->v).entry;
  std::uint64_t now = 3000;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i, ++now) {
      auto r = attach(1000, now);
      ASSERT_TRUE(r) << round << "/" << i << ": " << r.error();
    }
    now += 10'000;
    ASSERT_TRUE(reap_served_registry(home_.path(), now));
  }
  auto reg = sv::read_registry_at(file);
  ASSERT_TRUE(reg) << reg.error().text;
  ASSERT_EQ(reg->entries.size(), 1u);
  EXPECT_EQ(reg->entries[0], live_entry);
  EXPECT_EQ(reg->name_owners.at(live_entry.served_name).path, live_entry.path);
  EXPECT_EQ(slurp(live_entry.path), "today's report");
  EXPECT_LT(reg->name_owners.size(), history.name_owners.size());
  // Only the four keys an older build reads, with nothing else in them.
  auto top = nlohmann::json::parse(slurp(file));
  std::vector<std::string> keys;
  for (const auto& [k, _] : top.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"entries", "name_owners", "next_suffix", "schema_version"}));
  for (const auto& [_, owner] : top["name_owners"].items()) ASSERT_EQ(owner.size(), 2u) << owner.dump();
}

TEST_F(ServeHost, ClientFailures) {
  auto absent = serve_request("qel-daemon-seed-nobody.sock", ServeRequest{serve::req::List{}});
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is(platform::IoKind::NotFound) || absent.error().is(platform::IoKind::ConnectionRefused))
      << absent.error().text;

  // A pipe that takes the request and never answers, then one that answers with a pong.
  auto mute = ipc::bind_local_listener("qel-daemon-seed-mute.sock");
  ASSERT_TRUE(mute);
  // It holds the connection until the asker has given up: an asker that waited on
  // past its bound would see the connection close instead.
  std::promise<void> gave_up;
  std::thread holder([l = std::move(*mute), given_up = gave_up.get_future()]() mutable {
    auto c = l.accept();
    if (c) (void)given_up.wait_for(60s);
  });
  auto silent = serve_request_within("qel-daemon-seed-mute.sock", ServeRequest{serve::req::List{}}, 0, 300'000'000);
  gave_up.set_value();
  holder.join();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text, kUnansweredText);

  auto pong = ipc::bind_local_listener("qel-daemon-seed-pong.sock");
  ASSERT_TRUE(pong);
  std::thread answerer([l = std::move(*pong)]() mutable {
    auto c = l.accept();
    if (!c) return;
    (void)ipc::expect_hello(*c, wire::Role::Brain);
    (void)ipc::read_envelope(*c);
    (void)ipc::write_envelope(*c, wire::Envelope::make("pong"));
  });
  auto odd = serve_request("qel-daemon-seed-pong.sock", ServeRequest{serve::req::List{}});
  answerer.join();
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text, "SERVE_UNEXPECTED_REPLY: pong");
}

TEST(DocsHost, PortRuleAndResults) {
  struct Case {
    std::optional<std::uint16_t> configured;
    std::optional<std::string_view> env;
    std::uint16_t port;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, 5474}, {7000, std::nullopt, 7000}, {0, std::nullopt, 0},
      {7000, " 6000 ", 6000},             {7000, "+6001", 6001},      {7000, "0", 7000},
      {7000, "-1", 7000},                 {7000, "70000", 7000},      {std::nullopt, "12a", 5474},
      {std::nullopt, "", 5474},
  };
  for (const auto& c : cases) EXPECT_EQ(docshost::docs_port(c.configured, c.env), c.port) << (c.env ? *c.env : "-");
  EXPECT_EQ(docshost::local_docs_url("My Box", 5474), "http://localhost:5474/my%20box/docs/");

  EXPECT_EQ(docs_port_from_result(ServeResult{serve::res::DocsStatus{5475, std::nullopt}}), 5475);
  EXPECT_EQ(docs_port_from_result(ServeResult{serve::res::DocsStatus{0, std::nullopt}}).error().text, kNoDocsListenerText);
  EXPECT_EQ(docs_port_from_result(ServeResult{serve::res::DocsStatus{}}).error().text, kNoDocsListenerText);
  EXPECT_EQ(docs_port_from_result(serve::refused("nope")).error().text, "nope");
  EXPECT_EQ(docs_port_from_result(ServeResult{serve::res::Listed{}}).error().text, kDocsUnreportedText);
}

}  // namespace
}  // namespace qel::client::servehost

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "daemon/servehost/serve_docs.hpp"

namespace qel::client::docshost {
namespace {

// One HTTP/1.0 exchange on 127.0.0.1, bounded by a 5 s receive timeout.
std::string http(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(DocsListener, BindsPublishesAndAnswersReadsOnly) {
  qel::test::TempHome home;
  auto port = daemon::docshost::start_docs_server({home.path(), home.path() / "docs", "Box", std::string("broker.sock")}, 0);
  ASSERT_TRUE(port) << port.error().text;
  EXPECT_NE(*port, 0);
  EXPECT_EQ(client::docshost::bound_port(), *port);
  auto got = http(*port, "GET /box/f/a.txt HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404")) << got;
  EXPECT_NE(got.find("text/plain; charset=utf-8"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("NOT_FOUND: served resource a.txt\n")) << got;
  auto post = http(*port, "POST /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(post.starts_with("HTTP/1.1 405")) << post;
  EXPECT_NE(post.find("allow: GET, HEAD"), std::string::npos) << post;
  EXPECT_TRUE(post.ends_with("GET only\n")) << post;

  // The port is taken now: a second listener on it fails and publishes nothing new.
  auto second = daemon::docshost::start_docs_server({home.path(), home.path() / "docs", "Box", std::nullopt}, *port);
  EXPECT_FALSE(second);
  EXPECT_EQ(client::docshost::bound_port(), *port);
  client::docshost::publish_bound_port(0);
}

}  // namespace
}  // namespace qel::client::docshost
