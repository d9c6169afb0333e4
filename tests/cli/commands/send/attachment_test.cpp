/*
 * Follows an attachment from the typed path to the message that carries its link. The first tests
 * take the steps alone: path clean-up, the regular-file check, and the link list written as JSON
 * inside an event attribute. The fixture then runs whole sends against a seed pipe in this
 * process, where files are registered first, the body is checked next and the message is queued
 * last. The published docs port, the environment and the working directory belong to the whole
 * process, so each change to them has to be undone.
 */
#include "cli/commands/send/attachment.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <optional>

#include "cli/commands/send/cmd_send.hpp"
#include "cli/route/docs_origin.hpp"
#include "client/pipe_names.hpp"
#include "client/seed_pipe.hpp"
#include "client/seed_server_fixture.hpp"
#include "client/serve_host.hpp"
#include "cli/home.hpp"
#include "proto/event.hpp"
#include "proto/json_codec.hpp"
#include "store/perch/perch.hpp"
#include "store/serving/serving.hpp"
#include "store/db/spool.hpp"

namespace qel::cli {
namespace {

using namespace std::chrono_literals;
using testing::TempHome;

std::filesystem::path make_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the bytes are in the
  // file before its path is returned. Binary mode keeps the sizes exact for tests that check them.
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Runs the test body from `dir`, restoring the working directory after.
class InDir {
 public:
  explicit InDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
  ~InDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(Attachment, LexicalNormalization) {
  // Works on the text alone, as none of these paths need exist. In "/a/b/c/../../d" the two parent
  // steps drop c and then b, which leaves "/a/d"; at the root a parent step has nothing to drop.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/a/b/../c", "/a/c"}, {"/a/./b//c/", "/a/b/c"}, {"/..", "/"}, {"/../../x", "/x"}, {"/", "/"},
      {"/a/b/c/../../d", "/a/d"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_lexically(in), out) << in;
}

TEST(Attachment, CheckStepRefusesWhatIsNotARegularFile) {
  TempHome home;
  auto dir = home.path() / "w";
  auto f = make_file(dir / "f.txt", "x");
  std::filesystem::create_directories(dir / "sub");
  std::filesystem::create_symlink(f, dir / "link");
  // Declared after `home`, so it is destroyed first and the working directory is restored while
  // the temporary home still stands.
  InDir in(dir);

  // A relative path with a parent step lands on the working directory.
  auto ok = snapshot_attachment({"sub/../f.txt", f.string()});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (std::vector<std::string>{(dir / "f.txt").string(), f.string()}));
  EXPECT_TRUE(snapshot_attachment({})->empty());

  struct Case {
    std::string typed, line;
  };
  // The refusal repeats the path as typed, not its absolute form. `link` is refused although it
  // points at a regular file, so the check looks at the link itself and does not follow it.
  const std::vector<Case> cases{
      {"", "ATTACHMENT_REFUSED:: cannot make an empty path absolute"},
      {"missing.txt", "ATTACHMENT_REFUSED:missing.txt: No such file or directory (os error 2) (nothing was sent)"},
      {"sub", "ATTACHMENT_REFUSED:sub: an attachment must be a regular file (nothing was sent)"},
      {"/", "ATTACHMENT_REFUSED:/: an attachment must be a regular file (nothing was sent)"},
      {"link", "ATTACHMENT_REFUSED:link: an attachment must be a regular file (nothing was sent)"},
  };
  for (const auto& c : cases) {
    // A good file goes first, so one bad path must refuse the whole list.
    auto r = snapshot_attachment({f.string(), c.typed});
    ASSERT_FALSE(r) << c.typed;
    EXPECT_EQ(r.error(), c.line);
  }
}

TEST(Attachment, LinksAreOneCompactArrayEscapedTwice) {
  // No attachments give no value rather than "[]", so the caller can leave the attribute out.
  EXPECT_FALSE(attachment_links({}));
  std::vector<AttachmentRef> refs{{"say \"hi\".txt", "http://localhost:1/n/f/say%20%22hi%22.txt", 12},
                                  {"b", "u", 0}};
  auto links = attachment_links(refs);
  ASSERT_TRUE(links);
  EXPECT_EQ(*links,
            R"([{"name":"say \"hi\".txt","url":"http://localhost:1/n/f/say%20%22hi%22.txt","bytes":12},)"
            R"({"name":"b","url":"u","bytes":0}])");
  std::vector<proto::event::AttrRef> attrs{{"from", "me"}, {"attachments", *links}};
  auto text = proto::event::write_event("msg", std::span<const proto::event::AttrRef>(attrs), "body");
  // The second escaping: the JSON already holds \" for a quote in a name, and the event writer
  // turns the quote into &quot;, which gives \&quot;.
  EXPECT_NE(text.find("attachments=\"[{&quot;name&quot;:&quot;say \\&quot;hi\\&quot;.txt&quot;"), std::string::npos)
      << text;
  // Parsing the event undoes only the outer escaping, so the attribute must equal the JSON text
  // again, byte for byte.
  auto back = proto::event::parse_event(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(proto::event::attr(*back, "attachments"), std::optional<std::string_view>(*links));
}

// cmd_send against a seed pipe served in this process, with a docs port published.
class SendAttach : public ::testing::Test {
 protected:
  SendAttach() {
    // Copied into a string at once, since the setenv that follows may invalidate the pointer from
    // getenv.
    if (const char* c = ::getenv("COMPUTERNAME")) saved_label_ = c;
    ::setenv("COMPUTERNAME", "Box", 1);
    // Cleared so that a send takes no identity from the shell that runs the tests.
    for (const char* v : {"QEL_SESSION_ID", "VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID"}) ::unsetenv(v);
  }
  ~SendAttach() override {
    // Stops the seed server through its own pipe before the object is destroyed; tests that never
    // called serve() have none to stop.
    if (server_) (void)client::seedmap::stop_barrier(client::seed_socket_name());
    server_.reset();
    // The port is process-wide. Left set, it would give the next test an address where it expects
    // none.
    client::docshost::publish_bound_port(0);
    if (saved_label_) ::setenv("COMPUTERNAME", saved_label_->c_str(), 1);
    else ::unsetenv("COMPUTERNAME");
  }
  // Not part of the constructor, because some tests need the seed pipe to be silent.
  void serve() {
    server_.emplace(client::seed_socket_name(), std::make_shared<client::seedmap::SeedMap>(),
                    client::servehost::serve_request_frame);
    ASSERT_TRUE(server_->bound()) << server_->bind_error();
  }
  std::pair<SendClass, std::string> send(Send req, std::string body) {
    ::testing::internal::CaptureStderr();
    auto c = cmd_send(req, std::move(body));
    return {c, ::testing::internal::GetCapturedStderr()};
  }
  std::vector<store::spool::InboxMessage> drain(const std::string& id) {
    auto rows = store::spool::drain_inbox(store::perch::endpoint_dir(id),
                                          store::spool::taker_stamp(store::spool::TakenLeg::HookPoll, {}, {}));
    return rows ? *rows : std::vector<store::spool::InboxMessage>{};
  }

  TempHome home_;
  // Empty when the variable was not set, so the destructor removes it instead of leaving an empty
  // one.
  std::optional<std::string> saved_label_;
  std::optional<qel::test::SeedServer> server_;
};

TEST_F(SendAttach, AttachedLinesAndTheAttachmentsAttribute) {
  home_.perch("inbox");
  serve();
  client::docshost::publish_bound_port(45678);
  auto f = make_file(home_.path() / "w" / "notes.txt", "snapshot me");
  Send req;
  req.target = "inbox";
  req.from = "ops:alice";
  // The same file twice: served names must differ, so the second becomes notes~1.txt.
  req.attachment = {f, f};
  req.ttl = "2h";
  auto [c, err] = send(req, "see attached");
  EXPECT_EQ(c, SendClass::Done) << err;
  // The label "Box" appears in lower case in the address, and 11 is the length of "snapshot me".
  EXPECT_NE(err.find("ATTACHED:notes.txt: http://localhost:45678/box/f/notes.txt (11 bytes, ttl 2h)\n"
                     "ATTACHED:notes~1.txt: http://localhost:45678/box/f/notes~1.txt (11 bytes, ttl 2h)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("QUEUED:inbox"), std::string::npos) << err;

  auto rows = drain("inbox");
  ASSERT_EQ(rows.size(), 1u);
  auto ev = proto::event::parse_event(rows[0].body);
  ASSERT_TRUE(ev) << rows[0].body;
  auto links = proto::event::attr(*ev, "attachments");
  ASSERT_TRUE(links) << rows[0].body;
  auto refs = proto::store_json::parse_record<std::vector<AttachmentRef>>(*links);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0], (AttachmentRef{"notes.txt", "http://localhost:45678/box/f/notes.txt", 11}));
  // Attributes in their order: from, msg-id, attachments.
  ASSERT_GE(ev->attrs.size(), 4u);
  // The attribute at index 0 is not checked here, so `from` is expected at 1.
  EXPECT_EQ(ev->attrs[1].first, "from");
  EXPECT_EQ(ev->attrs[2].first, "msg-id");
  EXPECT_EQ(ev->attrs.back().first, "attachments");
  EXPECT_EQ(ev->body, "see attached");

  // Both entries expire after the given lifetime and origin is none (no own perch).
  auto reg = store::serving::read_registry_at(store::perch::serve_registry_path_in(home_.path()));
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->entries.size(), 2u);
  // 2h is 2 * 3600 * 1000 = 7200000 ms.
  EXPECT_EQ(reg->entries[1].ttl_ms, std::optional<std::uint64_t>(7200000));
  EXPECT_FALSE(reg->entries[1].origin);
}

TEST_F(SendAttach, AnEmptyBodyStillRegistersItsAttachments) {
  home_.perch("inbox");
  serve();
  client::docshost::publish_bound_port(45679);
  auto f = make_file(home_.path() / "w" / "a.txt", "a");
  Send req;
  req.target = "inbox";
  req.attachment = {f};
  // Blanks alone count as an empty body. Files are registered before the body is checked, so the
  // ATTACHED line comes out although the send is refused; with no ttl given it shows 30d.
  auto [c, err] = send(req, "  ");
  EXPECT_EQ(c, SendClass::Refused);
  EXPECT_NE(err.find("ATTACHED:a.txt: http://localhost:45679/box/f/a.txt (1 bytes, ttl 30d)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("EMPTY_MSG: refusing to send empty message to inbox"), std::string::npos) << err;
}

TEST_F(SendAttach, RegistrationFailures) {
  home_.perch("inbox");
  serve();
  auto good = make_file(home_.path() / "w" / "ok.txt", "1");
  auto bad = make_file(home_.path() / "w" / "a:b.txt", "2");  // not a servable name
  Send req;
  req.target = "inbox";
  // The order matters: the good file is registered before the bad name is met.
  req.attachment = {good, bad};

  // No docs listener bound: nothing is registered nor sent, and the words say what gives
  // this node an address again.
  auto [c0, err0] = send(req, "x");
  EXPECT_EQ(c0, SendClass::Refused);
  // The line feed put in front lets the match demand a whole line even when the refusal is the
  // first thing printed.
  EXPECT_TRUE(("\n" + err0).ends_with("\nATTACHMENT_NO_LOCAL_ADDRESS: nothing was sent — an attachment goes as this "
                                      "node's address of the file, and this node gives none: " +
                                      docs_listener_remedy("") + "; or send the message without --attachment\n"))
      << err0;
  EXPECT_NE(err0.find("free the port its log names (DOCS_SERVER_BIND_FAIL), or give this state home its own port "
                      "with QEL_DOCS_PORT or docs_port in daemon.json, then restart the daemon"),
            std::string::npos)
      << err0;
  EXPECT_TRUE(drain("inbox").empty());

  client::docshost::publish_bound_port(45680);
  auto [c, err] = send(req, "x");
  EXPECT_EQ(c, SendClass::Refused);
  // An exact match: no ATTACHED line is printed for ok.txt, although it was registered.
  EXPECT_EQ(err, "ATTACHMENT_REFUSED:" + bad.string() + ": invalid served name\n");
  EXPECT_TRUE(drain("inbox").empty());
  // The first file stays registered.
  auto reg = store::serving::read_registry_at(store::perch::serve_registry_path_in(home_.path()));
  ASSERT_TRUE(reg);
  // Exactly one entry also shows that the earlier try, without a port, registered nothing.
  ASSERT_EQ(reg->entries.size(), 1u);
  EXPECT_EQ(reg->entries[0].served_name, "ok.txt");
}

TEST_F(SendAttach, DocsOriginWithoutADaemonIsTheDaemonsOwnRule) {
  std::optional<std::string> saved;
  if (const char* v = ::getenv("QEL_DOCS_PORT")) saved = v;
  struct Case {
    const char* env;
    std::string config;
    std::uint16_t port;
  };
  // The variable wins if it is a number once blanks are trimmed, so " 6001 " gives 6001. "x" is
  // passed over for the 6100 in daemon.json, and with neither the port is 5474.
  const std::vector<Case> cases{{nullptr, "", 5474},       {nullptr, R"({"docs_port": 6100})", 6100},
                                {" 6001 ", R"({"docs_port": 6100})", 6001}, {"x", R"({"docs_port": 6100})", 6100}};
  for (const auto& c : cases) {
    if (c.env) ::setenv("QEL_DOCS_PORT", c.env, 1);
    else ::unsetenv("QEL_DOCS_PORT");
    // A case without a config must not read the file of the case before it.
    std::filesystem::remove(home_.path() / "daemon.json");
    if (!c.config.empty()) home_.write("daemon.json", c.config);
    auto o = docs_origin();
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->label, "Box");
    EXPECT_EQ(o->port, c.port) << (c.env ? c.env : "-") << " " << c.config;
  }
  if (saved) ::setenv("QEL_DOCS_PORT", saved->c_str(), 1);
  else ::unsetenv("QEL_DOCS_PORT");
}

TEST_F(SendAttach, RefusalsBeforeAnyDaemonContact) {
  home_.perch("inbox");
  Send req;
  req.target = "inbox";
  req.attachment = {home_.path() / "nope.txt"};
  auto [c, err] = send(req, "x");
  EXPECT_EQ(c, SendClass::Refused);
  // Only the end is compared, so other lines may come before the refusal.
  EXPECT_TRUE(err.ends_with("ATTACHMENT_REFUSED:" + (home_.path() / "nope.txt").string() +
                            ": No such file or directory (os error 2) (nothing was sent)\n"))
      << err;

  // The lifetime is checked also without attachments (internal callers).
  struct Case {
    std::string ttl, line;
  };
  // Three separate faults: a number without a unit, a well-formed lifetime of zero, and a unit
  // outside s, m, h and d.
  const std::vector<Case> cases{{"30", "TTL_REFUSED: ttl needs a unit (s, m, h, d): 30 (nothing was sent)\n"},
                                {"0s", "TTL_REFUSED: ttl out of range: 0s (nothing was sent)\n"},
                                {"2w", "TTL_REFUSED: unknown ttl unit w (want s, m, h, d) (nothing was sent)\n"}};
  for (const auto& t : cases) {
    Send r2;
    r2.target = "inbox";
    r2.ttl = t.ttl;
    auto [c2, err2] = send(r2, "x");
    EXPECT_EQ(c2, SendClass::Refused) << t.ttl;
    EXPECT_TRUE(err2.ends_with(t.line)) << err2;
  }
  EXPECT_TRUE(drain("inbox").empty());
  // serve() was not called, so a silent seed pipe shows that none of the refused sends started a
  // daemon.
  EXPECT_FALSE(client::seedmap::ping(client::seed_socket_name()));
}

}  // namespace
}  // namespace qel::cli
