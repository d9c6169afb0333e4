// The node's URL space as a browser and another node see it, on a real state home and
// documentation root: redirects, facets, served entries, remote labels and the refusals
// of paths that would leave their root.
#include "client/web/web_router.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/serve_host.hpp"
#include "client/web/docs_files.hpp"
#include "store/db/msgid.hpp"
#include "store/iolog/iolog.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/temp_home.hpp"

namespace qel::client::webserve {
namespace {

namespace fs = std::filesystem;
namespace sv = store::serving;

constexpr std::string_view kPeer = "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12";

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    dir_.write("docs/index.html", "<h1>docs</h1>");
    dir_.write("docs/guide.html", "guide");
    dir_.write("docs/css/a.css", "b{}");
  }
  RouteOutcome at(std::string_view path, std::optional<std::string> query = std::nullopt, bool head = false) {
    return route(home(), home() / "docs", "MyNode", path, query, head);
  }
  Response answer(std::string_view path, std::optional<std::string> query = std::nullopt,
                  std::optional<std::string_view> range = std::nullopt) {
    return respond(at(path, std::move(query)), false, range);
  }
  const fs::path& home() const { return dir_.path(); }
  // Registered as the serve executor does it.
  proto::ServedEntry serve(const fs::path& path, std::string name, bool attach = false) {
    namespace req = wire::serve::req;
    auto r = attach ? servehost::handle_serve_request(
                          home(), servehost::ServeRequest{req::Attach{path.string(), name, std::nullopt, std::uint64_t(1) << 62, std::nullopt}}, 1000)
                    : servehost::handle_serve_request(home(), servehost::ServeRequest{req::Add{path.string(), name, std::nullopt}},
                                                      1000);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (!r) return {};
    if (auto* a = std::get_if<wire::serve::res::Attached>(&r->v)) return a->entry;
    return std::get<wire::serve::res::Entry>(r->v).entry;
  }
  void add_peer(std::string label) {
    store::SubnetStore subnets;
    subnets.subnets.push_back(store::SubnetRecord{"home"});
    ASSERT_TRUE(store::subnet::save_store_at(home() / "identity" / "subnet.json", subnets));
    store::RosterStore roster;
    roster.members.push_back(store::RosterEntry{std::string(kPeer), "home", std::move(label)});
    ASSERT_TRUE(store::roster::save_at(home() / "identity" / "roster.json", roster));
  }

  qel::test::TempDir dir_{"qel-router"};
};

std::string location(const Response& r) { return header_value(r.headers, "location").value_or("(none)"); }

TEST_F(Router, RedirectsAndFacetsOfThisNode) {
  struct Case {
    std::string path;
    std::optional<std::string> query;
    int status;
    std::string want;  // the location of a redirect, else the body
  };
  const std::vector<Case> cases = {
      {"/", std::nullopt, 302, "/mynode/"},
      {"/", "x=1", 302, "/mynode/?x=1"},
      {"/", "", 302, "/mynode/?"},
      {"/mynode", std::nullopt, 302, "/mynode/"},
      {"/MYNODE", std::nullopt, 302, "/mynode/"},
      {"/mynode/", std::nullopt, 302, "/mynode/docs/"},
      {"/my%4Eode/", std::nullopt, 302, "/mynode/docs/"},
      {"/MyNode/docs", std::nullopt, 302, "/MyNode/docs/"},
      {"/mynode/docs/", std::nullopt, 200, "<h1>docs</h1>"},
      {"/mynode/docs/css/a.css", std::nullopt, 200, "b{}"},
      {"/guide.html", std::nullopt, 200, "guide"},
      {"/mynode/a", std::nullopt, 404, "FACET_NOT_FOUND: a\n"},
      {"/mynode/a/", std::nullopt, 404, "FACET_NOT_FOUND: a\n"},
      {"/mynode/m", std::nullopt, 404, "FACET_NOT_FOUND: m\n"},
      {"/mynode/bin", std::nullopt, 404, "FACET_UNAVAILABLE: bin\n"},
      {"/mynode/install/x", std::nullopt, 404, "FACET_UNAVAILABLE: install\n"},
      {"/mynode/nothing", std::nullopt, 404, "FACET_NOT_FOUND: nothing\n"},
      {"/mynode/f/x", std::nullopt, 404, "NOT_FOUND: served resource x\n"},
      {"/mynode/m/abcdefgh", std::nullopt, 404, "NOT_FOUND: message abcdefgh\n"},
      {"/mynode/m/ABC", std::nullopt, 404, "NOT_FOUND: message ABC\n"},
      {"/nowhere/x", std::nullopt, 404, "NOT_FOUND: /nowhere/x\n"},
  };
  for (const auto& c : cases) {
    auto r = answer(c.path, c.query);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(c.status == 302 ? location(r) : r.body, c.want) << c.path;
  }
}

// A message this node sent to another node's endpoint: its own copy when an endpoint
// here or the command line sent it, else the page of the node it went to; never a loop
// to this node.
TEST_F(Router, AMessageSentToAnotherNodeIsShownFromItsCopyOrThatNodesPage) {
  enum class Copy { None, Endpoint, CommandLine };
  struct Case {
    std::string owner;
    Copy copy;
    int status;
    std::string want;  // a redirect's location without the id, else the page's body text
  };
  const std::vector<Case> cases{
      {"beta@NodeB", Copy::None, 302, "/nodeb/m/"},
      {"beta@mynode", Copy::None, 404, "NOT_FOUND: message "},
      {"beta", Copy::None, 404, "NOT_FOUND: message "},
      {"gamma@NodeB", Copy::Endpoint, 200, "\"body\":\"sent from here\""},
      {"delta@NodeB", Copy::CommandLine, 200, "\"body\":\"sent from here\""},
  };
  std::int64_t at = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    auto id = store::msgid::assign(home(), c.owner, "alpha", "sent from here", ++at, std::nullopt);
    ASSERT_TRUE(id) << id.error().text;
    if (c.copy != Copy::None) {
      store::IoLogRow row;
      row.at_ms = 5;
      row.kind = "MSG_OUT";
      row.peer = c.owner;
      row.msg_id = *id;
      row.payload = "<EVENT type=\"msg\" from=\"alpha\" msg-id=\"" + *id + "\">sent from here</EVENT>";
      const auto dir = c.copy == Copy::Endpoint ? store::perch::endpoint_dir_in(home() / "vunery", "alpha")
                                                : store::msgid::command_line_sent_dir(home());
      ASSERT_TRUE(store::iolog::append(dir, row));
    }
    ::testing::internal::CaptureStderr();
    auto r = answer("/mynode/m/" + *id, "json");
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 302) {
      EXPECT_EQ(location(r), c.want + *id + "?json");
    } else {
      EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body;
    }
    EXPECT_EQ(err.find("MSG_FACET_MISS") != std::string::npos, c.status == 404) << err;
  }

  // The sending endpoint's copy of a long one is the first bytes of its text: the page
  // shows them as sent and says that it is cut and how long the whole was.
  auto id = store::msgid::assign(home(), "long@NodeB", "alpha", "long", ++at, std::nullopt);
  ASSERT_TRUE(id) << id.error().text;
  store::IoLogRow row;
  row.at_ms = 5;
  row.kind = "MSG_OUT";
  row.peer = "long@NodeB";
  row.msg_id = *id;
  row.payload = "<EVENT type=\"msg\" from=\"alpha\" msg-id=\"" + *id + "\">a &amp; b<br>c &q";
  row.truncated = true;
  row.body_bytes = 90000;
  ASSERT_TRUE(store::iolog::append(store::perch::endpoint_dir_in(home() / "vunery", "alpha"), row));
  auto js = answer("/mynode/m/" + *id, "json");
  EXPECT_EQ(js.status, 200);
  EXPECT_NE(js.body.find(R"("body":"a & b\nc ")"), std::string::npos) << js.body;
  EXPECT_TRUE(js.body.ends_with(R"(,"cut":true,"whole_bytes":90000})")) << js.body;
  auto page = answer("/mynode/m/" + *id, std::nullopt);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<pre>a &amp; b\nc </pre>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("the whole message was 90000 bytes"), std::string::npos) << page.body;
}

TEST_F(Router, PathsThatWouldLeaveTheirRootAreRefusedWithTheirText) {
  fs::create_symlink("/etc/hostname", home() / "docs" / "out.txt");
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::string sanitizer = "BAD_PATH: rejected by the docs-root sanitizer\n";
  const std::vector<Case> cases = {
      {"/mynode/../x", 400, sanitizer},
      {"/other/../x", 400, sanitizer},
      {"/mynode/docs/%2e%2e/x", 400, sanitizer},
      {"/mynode/docs/a%5Cb", 400, sanitizer},
      {"/mynode/docs/a%00b", 400, sanitizer},
      {"/mynode/docs/%4", 400, sanitizer},
      {"/mynode/docs/%zz", 400, sanitizer},
      {"/mynode/docs/%ff", 400, sanitizer},
      {"/mynode/docs/C:/x", 400, sanitizer},
      {"/mynode/docs/notes.txt:extra", 400, sanitizer},
      // An encoded separator never becomes one below a root, nor inside a name.
      {"/mynode/docs/css%2Fa.css", 400, sanitizer},
      {"/mynode/x%2Fy/z", 400, "BAD_PATH: expected one facet segment\n"},
      {"/mynode%2Fx/y", 400, "BAD_PATH: expected one node segment\n"},
      {"/mynode/f/a%2Fb", 400, "BAD_PATH: expected one served-name segment\n"},
      {"/mynode/docs/out.txt", 404, "NOT_FOUND: /out.txt\n"},
      {"/mynode/docs/css/", 404, "NOT_FOUND: /css/\n"},
      {"/" + std::string(5000, 'a'), 400, "BAD_PATH: the request path is longer than 4096 bytes\n"},
  };
  for (const auto& c : cases) {
    auto r = answer(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(Router, ServedEntriesByKindLifetimeAndPlace) {
  auto file = dir_.write("pub/report.txt", "0123456789");
  dir_.write("pub/site/index.html", "home");
  dir_.write("pub/site/css/a.css", "c");
  serve(file, "Report");
  serve(home() / "pub" / "site", "site");
  serve(dir_.write("pub/note.src", "attached"), "note.md", true);
  // An attachment whose copy was replaced by a link to a file elsewhere is not served.
  auto stray = serve(file, "stray", true);
  fs::remove(stray.path);
  fs::create_symlink(file, stray.path);

  auto whole = answer("/mynode/f/Report");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(header_value(whole.headers, "content-type"), "text/plain; charset=utf-8");
  auto part = answer("/mynode/f/Report", std::nullopt, "bytes=2-5");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(header_value(part.headers, "content-range"), "bytes 2-5/10");
  auto none = answer("/mynode/f/Report", std::nullopt, "bytes=10-");
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(header_value(none.headers, "content-range"), "bytes */10");
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(answer("/mynode/f/report").body, "NOT_FOUND: served resource report\n");
  EXPECT_EQ(answer("/mynode/f/Report/extra").body, "NOT_FOUND: served resource Report\n");

  EXPECT_EQ(location(answer("/mynode/f/site")), "/mynode/f/site/");
  EXPECT_EQ(answer("/mynode/f/site/").body, "home");
  auto css = answer("/mynode/f/site/css/a.css");
  EXPECT_EQ(css.body, "c");
  EXPECT_EQ(header_value(css.headers, "content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(answer("/mynode/f/site/../report.txt").status, 400);

  auto note = answer("/mynode/f/note.md");
  EXPECT_EQ(note.body, "attached");
  EXPECT_EQ(header_value(note.headers, "content-type"), "text/plain; charset=utf-8") << "typed by its served name";
  EXPECT_EQ(answer("/mynode/f/stray").body, "NOT_FOUND: served resource stray\n");
  // A HEAD keeps the length it would have sent.
  auto head = respond(at("/mynode/f/Report", std::nullopt, true), true, std::nullopt);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(header_value(head.headers, "content-length"), "10");
}

TEST_F(Router, AnEntryIsServedUntilItsLifetimeEnds) {
  auto file = dir_.write("pub/a.txt", "a");
  auto e = serve(file, "a.txt");
  e.ttl_ms = 500;
  auto at_ms = [&](std::uint64_t now) {
    return std::holds_alternative<FileOutcome>(serve_entry(home(), e, "", "/mynode/f/a.txt", std::nullopt, false, now));
  };
  EXPECT_TRUE(at_ms(1499));
  EXPECT_FALSE(at_ms(1500));
  e.ttl_ms = UINT64_MAX - 10;
  EXPECT_TRUE(at_ms(UINT64_MAX - 1)) << "the end saturates instead of wrapping";
}

TEST_F(Router, OtherNodesOfASubnetAreProxiedByTheirLabel) {
  add_peer("Peer");
  auto proxy = at("/Peer/x/y");
  ASSERT_TRUE(std::holds_alternative<ProxyOutcome>(proxy));
  EXPECT_EQ(std::get<ProxyOutcome>(proxy).label, "Peer");
  EXPECT_EQ(std::get<ProxyOutcome>(proxy).node, kPeer);
  EXPECT_TRUE(std::holds_alternative<ProxyOutcome>(at("/peer/")));
  EXPECT_TRUE(std::holds_alternative<ProxyOutcome>(at("/peer/f/name")));
  EXPECT_EQ(location(answer("/Peer")), "/peer/");
  EXPECT_EQ(answer("/Peer/a").body, "FACET_NOT_FOUND: a\n");
  EXPECT_EQ(answer("/Peer/bin").body, "FACET_UNAVAILABLE: bin\n");
  EXPECT_EQ(answer("/Peer/%2F/x").body, "BAD_PATH: expected one facet segment\n");
  // Without a proxy the answer says so.
  EXPECT_EQ(answer("/peer/x").status, 502);
  EXPECT_EQ(find_node_by_label(home(), "PEER"), std::string(kPeer));

  // A tombstoned member never resolves.
  auto roster = store::roster::read_at(home() / "identity" / "roster.json");
  roster.tombstones.push_back(store::Tombstone{std::string(kPeer), "home", "1"});
  ASSERT_TRUE(store::roster::save_at(home() / "identity" / "roster.json", roster));
  EXPECT_EQ(find_node_by_label(home(), "Peer"), std::nullopt);
  EXPECT_EQ(answer("/Peer/x/y").status, 404);
}

// A node-shaped path (a facet after the first segment) under a label no member carries
// says so; the bundle still answers for its own files, and for every other path.
TEST_F(Router, ALabelNoMemberCarriesIsAnsweredAsAnUnknownNode) {
  dir_.write("docs/guide/docs/x.html", "bundle page");
  add_peer("Peer");
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"/nobody/docs/", 404, "NODE_NOT_FOUND: nobody: no member of this node's subnets carries that label\n"},
      {"/Nobody/f/report.pdf", 404, "NODE_NOT_FOUND: Nobody: no member of this node's subnets carries that label\n"},
      {"/no%62ody/a/tool/x", 404, "NODE_NOT_FOUND: nobody: no member of this node's subnets carries that label\n"},
      {"/nobody/m/abc", 404, "NODE_NOT_FOUND: nobody: no member of this node's subnets carries that label\n"},
      {"/nobody/bin", 404, "NODE_NOT_FOUND: nobody: no member of this node's subnets carries that label\n"},
      {"/guide/docs/x.html", 200, "bundle page"},
      {"/css/a.css", 200, "b{}"},
      {"/nobody/page.html", 404, "NOT_FOUND: /nobody/page.html\n"},
      {"/nobody", 404, "NOT_FOUND: /nobody\n"},
  };
  for (const auto& c : cases) {
    auto r = answer(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // A member shut out is no member.
  auto roster = store::roster::read_at(home() / "identity" / "roster.json");
  roster.tombstones.push_back(store::Tombstone{std::string(kPeer), "home", "1"});
  ASSERT_TRUE(store::roster::save_at(home() / "identity" / "roster.json", roster));
  EXPECT_EQ(answer("/Peer/docs/").body, "NODE_NOT_FOUND: Peer: no member of this node's subnets carries that label\n");
  // Without a bundle the same path is still the unknown node, not the missing bundle.
  fs::remove_all(home() / "docs");
  EXPECT_EQ(answer("/nobody/docs/").body, "NODE_NOT_FOUND: nobody: no member of this node's subnets carries that label\n");
  EXPECT_TRUE(answer("/nobody/page.html").body.starts_with("NO_DOCS_LANDED: ")) << answer("/nobody/page.html").body;
}

TEST_F(Router, TheEntryANodePathNames) {
  auto file = dir_.write("pub/a.txt", "a");
  auto e = serve(file, "a.txt");
  EXPECT_EQ(route_node_path(home(), "MyNode", "/mynode/f/a.txt").value_or(proto::ServedEntry{}).id, e.id);
  EXPECT_EQ(route_node_path(home(), "MyNode", "/other/f/a.txt"), std::nullopt);
  EXPECT_EQ(route_node_path(home(), "MyNode", "/mynode/docs/a.txt"), std::nullopt);
  EXPECT_EQ(route_node_path(home(), "MyNode", "/mynode/f/../a.txt"), std::nullopt);
}

// The first Range header in visible ASCII, and none when an If-Range comes with it: the
// front gives no validator that its condition could match.
TEST(RequestFacts, TheRangeIsDroppedByAnIfRange) {
  struct Case {
    Headers headers;
    std::optional<std::string> range;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"Range", "bytes=2-5"}}, "bytes=2-5"},
      {{{"range", "bytes=2-5"}, {"Range", "bytes=0-1"}}, "bytes=2-5"},
      {{{"Range", "bytes=2-5\x7f"}}, std::nullopt},
      {{{"Range", "bytes=2-5"}, {"If-Range", "\"nope\""}}, std::nullopt},
      {{{"if-range", "Tue, 15 Nov 1994 08:12:31 GMT"}, {"Range", "bytes=2-5"}}, std::nullopt},
      {{{"If-Range", "\"nope\""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& [k, v] : c.headers) what += k + ": " + v + "; ";
    EXPECT_EQ(request_facts("/a?b", c.headers).range, c.range) << what;
  }
}

TEST(DocsFiles, SanitizerDecodesOnceAndRefusesEscapes) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/", "index.html"},          {"///", "index.html"},   {"/a/./b", "a/./b"},     {"/a//b", "a//b"},
      {"/%2B5", "+5"},              {"/%+5", "\x05"},        {"/a%2Fb", "a/b"},       {"/%2e%2e/x", std::nullopt},
      {"/a/../b", std::nullopt},    {"/./a", std::nullopt},  {"/a%5Cb", std::nullopt}, {"/a%00b", std::nullopt},
      {"/%4", std::nullopt},        {"/%zz", std::nullopt},  {"/C:/x", std::nullopt}, {"/n.txt:x", std::nullopt},
      {"/%C3%A9", "\xC3\xA9"},      {"/%ff", std::nullopt},  {"/.env", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(docshost::sanitize_docs_path(c.path), c.want) << c.path;
}

TEST(DocsFiles, ContentTypesAndAMissingBundle) {
  EXPECT_EQ(docshost::content_type_for("a/B.PNG"), "image/png");
  EXPECT_EQ(docshost::content_type_for("x.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(docshost::content_type_for("README"), "application/octet-stream");
  EXPECT_EQ(docshost::content_type_for(".env"), "application/octet-stream");
  EXPECT_EQ(docshost::content_type_for("f.woff2"), "font/woff2");
  qel::test::TempDir d{"qel-docs"};
  auto file = d.write("root", "not a directory");
  auto r = docshost::serve_docs_file(file, "/x", true);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  auto full = docshost::serve_docs_file(d.path() / "none", "/x", false);
  EXPECT_TRUE(full.body.starts_with("NO_DOCS_LANDED: no docs bundle has landed on this node yet.\n")) << full.body;
  // Any local user reads this page: it names no directory of the machine.
  EXPECT_EQ(full.body.find(d.path().string()), std::string::npos) << full.body;
}

}  // namespace
}  // namespace qel::client::webserve

namespace qel::client::webserve {
namespace {

TEST_F(Router, AnAdaptersWebRootIsItsFacetAndItsShortAlias) {
  dir_.write("adapters/tool/web/index.html", "tool home");
  dir_.write("adapters/tool/web/page.html", "tool page");
  const auto root = home() / "adapters" / "tool" / "web";
  const auto file = store::perch::serve_registry_path_in(home());
  auto reg = sv::read_registry_at(file);
  ASSERT_TRUE(reg);
  auto e = sv::register_adapter_web(*reg, root, "tool", std::string("tl"), 1000);
  ASSERT_TRUE(e) << e.error().text;
  EXPECT_EQ(e->served_name, "tl");
  EXPECT_TRUE(e->short_alias);
  EXPECT_EQ(e->adapter, std::optional<std::string>("tool"));
  auto again = sv::register_adapter_web(*reg, root, "tool", std::string("tl"), 2000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, e->id) << "the adapter's entry is kept";
  EXPECT_EQ(sv::register_adapter_web(*reg, root, "other", std::nullopt, 1000).error().text,
            "adapter web root must be its core-owned adapters/<adapter>/web directory");
  EXPECT_EQ(sv::register_adapter_web(*reg, home() / "adapters" / "x" / "web", "x", std::string("docs"), 1000).error().text,
            "adapter.web_short_path must be a safe, non-reserved served name");
  ASSERT_TRUE(sv::save_registry(*reg, file));

  EXPECT_EQ(answer("/mynode/a/tool/page.html").body, "tool page");
  EXPECT_EQ(answer("/mynode/tl/").body, "tool home");
  EXPECT_EQ(answer("/mynode/a/nobody/x").body, "NOT_FOUND: facet a adapter nobody\n");
  EXPECT_EQ(answer("/mynode/a/tool/docs/").body, "NOT_FOUND: facet a adapter tool docs\n");

  // Reconciling with no adapter installed drops the entry; its name stays owned.
  ASSERT_TRUE(servehost::reconcile_adapters(home(), *reg, 3000));
  EXPECT_TRUE(reg->entries.empty());
  EXPECT_TRUE(reg->name_owners.contains("tl"));
}

}  // namespace
}  // namespace qel::client::webserve
