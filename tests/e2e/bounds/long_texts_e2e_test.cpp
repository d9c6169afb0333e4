// Texts longer than what one record of the way they travel holds, on a real daemon on a
// temporary state home: a digest whose JSON passes one frame of the local pipe is read
// whole, and its follow ends only with words and a failing exit; a long message
// delivered live, of which the io-log keeps only the first bytes, shows on its page,
// in `qel msg show` and in the page's JSON as it was sent, with the word that it is cut
// and how long the whole was.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/home_test.hpp"
#include "store/iolog/iolog.hpp"
#include "store/perch/perch.hpp"
#include "support/loopback_http.hpp"

namespace long_texts_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::Ran;
using qel::e2e::slurp;

class LongTexts : public qel::e2e::ExportedHomeTest {
 protected:
  LongTexts() : ExportedHomeTest("qel-long") {}

  std::map<std::string, std::string> env() const override {
    auto e = t_.env();
    e["QEL_TEST_EPHEMERAL_ADVISORY_PORTS"] = "1";
    e["COMPUTERNAME"] = "Box";
    e["NO_COLOR"] = "1";
    return e;
  }
  std::vector<std::string> removed_env() const override {
    auto gone = qel::e2e::session_vars();
    gone.insert(gone.end(), {"QEL_API_TOKEN", "QEL_SESSION_ID", "QEL_DOCS_PORT"});
    return gone;
  }

  Ran run_qel(std::vector<std::string> args, const std::string& input = "") const {
    Ran r = qel::e2e::run_child(options(std::move(args)), {.input = input, .out = true}, 120s);
    if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
    return r;
  }

  void start_daemon() {
    ASSERT_NO_FATAL_FAILURE(spawn_daemon());
    ASSERT_TRUE(eventually([] { return qel::client::is_running(); }, 30s)) << log();
  }

  fs::path perch(const std::string& id) const { return home_ / "vunery" / id; }
};

// 3,000,000 bytes of U+0001 as one input: six times as many as JSON, past the 16 MiB of
// one frame.
TEST_F(LongTexts, ADigestPastOneFrameIsReadWholeAndItsFollowEndsOnlyInWords) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  const std::string input(3'000'000, '\x01');
  std::string escaped;
  for (std::size_t i = 0; i < input.size(); ++i) escaped += "\\u0001";
  fs::create_directories(perch("big"));
  std::ofstream(perch("big") / "digest.log") << R"({"role":"input","text":")" << escaped << "\"}\n";
  std::ofstream(perch("big") / ".idle");

  auto json = run_qel({"endpoint", "digest", "big", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  ASSERT_GT(json.out.size(), 16u * 1024u * 1024u);
  auto j = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << json.err;
  EXPECT_EQ(j["turns"][0]["input"], input);
  auto text = run_qel({"endpoint", "digest", "big"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.err.find("DIGEST:big version="), std::string::npos) << text.err;

  // The follow's first update is the whole digest, and the follow stays until the
  // daemon goes; then it says so and fails.
  const fs::path out = root_ / "follow.out", err = root_ / "follow.err";
  auto o = options({"endpoint", "digest", "big", "--follow", "--json"});
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  o.stderr_fd = err_fd;
  auto follow = qel::e2e::spawn_to_file(std::move(o), out);
  ::close(err_fd);
  ASSERT_TRUE(follow);
  ASSERT_TRUE(eventually([&] { return slurp(out).ends_with("\n"); }, 120s)) << slurp(err);
  auto first = nlohmann::json::parse(slurp(out), nullptr, false);
  ASSERT_TRUE(first.is_object()) << slurp(err);
  EXPECT_EQ(first["turns"][0]["input"], input);
  auto running = follow->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value()) << "the follow ended with the digest in hand: " << slurp(err);

  auto stop = run_qel({"node", "stop"});
  ASSERT_EQ(stop.code, 0) << stop.err;
  auto ended = follow->wait_for(60s);
  ASSERT_TRUE(ended && ended->has_value()) << slurp(err);
  EXPECT_EQ((*ended)->code, 1u) << slurp(err);
  EXPECT_NE(slurp(err).find("DIGEST_FOLLOW_FAIL:big: the daemon ended the digest stream"), std::string::npos)
      << slurp(err);
  qel::e2e::kill_and_reap(daemon_);
}

// Text of `n` bytes that the EVENT writer escapes: quotes, ampersands, angle brackets
// and a line break in every line.
std::string escaped_text(std::size_t n) {
  static const std::string line = "say \"hi\" & <wave> to the next line\n";
  std::string out;
  while (out.size() < n) out += line;
  out.resize(n);
  out.back() = '.';  // a send trims its body
  return out;
}

// What the io-log of `id` holds of the message it took, once it holds it.
std::optional<qel::store::IoLogRow> taken_row(const std::string& id) {
  for (auto& [row, seq] : qel::store::iolog::read_rows(qel::store::perch::endpoint_dir(id), 0).rows) {
    (void)seq;
    if (row.kind == "MSG_IN" && row.msg_id) return row;
  }
  return std::nullopt;
}

// The body a page showed, cut where the copy was: a beginning of what was sent, as long
// as the io-log's copy of the EVENT holds of it (its opening tag aside) and no longer.
void expect_cut_body(const std::string& shown, const std::string& sent, const std::string& what) {
  EXPECT_TRUE(sent.starts_with(shown)) << what << ": " << shown.substr(0, 200);
  EXPECT_GT(shown.size(), 8000u) << what;
  EXPECT_LT(shown.size(), 16384u) << what;
  for (const char* escaped : {"&quot;", "&amp;", "&lt;", "<br>", "<EVENT"})
    EXPECT_EQ(shown.find(escaped), std::string::npos) << what << " shows " << escaped;
}

TEST_F(LongTexts, ALongLiveMessageShowsAsSentAndSaysItIsCut) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  auto port = qel::client::servehost::query_docs_port(qel::client::seed_socket_name());
  ASSERT_TRUE(port) << port.error().text << "\n" << log();
  const auto src = qel::e2e::harness_adapter(
      t_, "ls", qel::e2e::kListeningSession,
      false);
  ASSERT_EQ(run_qel({"endpoint", "create", "beta", "--adapter", "ls"}).code, 0);
  auto started = run_qel({"endpoint", "start", "beta"});
  ASSERT_EQ(started.code, 0) << started.err;
  ASSERT_TRUE(eventually([&] { return slurp(src / "listen.err").find("READY:beta\n") != std::string::npos; }, 60s))
      << slurp(src / "listen.err");

  const std::string sent = escaped_text(307200);
  auto send = run_qel({"send", "beta", "--from", "ops"}, sent);
  ASSERT_EQ(send.code, 0) << send.err;
  std::optional<qel::store::IoLogRow> row;
  ASSERT_TRUE(eventually([&] { return (row = taken_row("beta")).has_value(); }, 60s))
      << send.err << slurp(src / "listen.err");
  ASSERT_TRUE(row->truncated);
  // The message's own length, not the stored EVENT text's with its markup and escapes.
  EXPECT_EQ(row->body_bytes, sent.size());
  EXPECT_EQ(row->whole_bytes, std::nullopt);
  const std::string id = *row->msg_id;
  const std::string whole = "; the whole message was " + std::to_string(sent.size()) + " bytes";

  auto shown = run_qel({"msg", "show", id});
  ASSERT_EQ(shown.code, 0) << shown.err;
  const auto rule = shown.out.find("\n---\n");
  ASSERT_NE(rule, std::string::npos) << shown.out.substr(0, 500);
  const std::string head = shown.out.substr(0, rule);
  EXPECT_NE(head.find(" [io-log]\ncut: the io-log keeps only the first 16384 bytes"), std::string::npos) << head;
  EXPECT_NE(head.find(whole), std::string::npos) << head;
  ASSERT_TRUE(shown.out.ends_with("\n"));
  expect_cut_body(shown.out.substr(rule + 5, shown.out.size() - rule - 6), sent, "msg show");

  auto js = run_qel({"msg", "show", id, "--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  auto doc = nlohmann::json::parse(js.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << js.out.substr(0, 500);
  EXPECT_EQ(doc["source"], "io-log");
  EXPECT_EQ(doc["cut"], true);
  EXPECT_EQ(doc["whole_bytes"], sent.size());
  expect_cut_body(doc["body"].get<std::string>(), sent, "msg show --json");

  const std::string path = "/box/m/" + id;
  auto page = qel::test::loopback_get(*port, path, 30s);
  EXPECT_EQ(page.status, 200) << page.head;
  EXPECT_NE(page.body.find("cut: the io-log keeps only the first 16384 bytes"), std::string::npos)
      << page.body.substr(0, 800);
  EXPECT_NE(page.body.find(whole), std::string::npos) << page.body.substr(0, 800);
  const auto pre = page.body.find("<pre>"), end = page.body.find("</pre>");
  ASSERT_TRUE(pre != std::string::npos && end != std::string::npos) << page.body.substr(0, 800);
  // The page escapes the body for HTML once, as any text: the lines are lines.
  const std::string in_page = page.body.substr(pre + 5, end - pre - 5);
  EXPECT_EQ(in_page.find("<br>"), std::string::npos);
  EXPECT_EQ(in_page.find("&amp;quot;"), std::string::npos);
  EXPECT_NE(in_page.find("say &quot;hi&quot; &amp; &lt;wave&gt; to the next line\nsay"), std::string::npos)
      << in_page.substr(0, 300);

  auto as_json = qel::test::loopback_get(*port, path + "?json", 30s);
  auto pj = nlohmann::json::parse(as_json.body, nullptr, false);
  ASSERT_TRUE(pj.is_object()) << as_json.head << as_json.body.substr(0, 300);
  EXPECT_EQ(pj["cut"], true);
  EXPECT_EQ(pj["whole_bytes"], sent.size());
  expect_cut_body(pj["body"].get<std::string>(), sent, "page ?json");
  EXPECT_EQ(pj["body"], doc["body"]);
}

}  // namespace long_texts_test
