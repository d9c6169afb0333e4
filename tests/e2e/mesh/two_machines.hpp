// Two machines as a user meets them: two state homes that share nothing but a release
// key both trust (a user trusts the same key on each machine) and the harness adapter
// B's endpoints run on. The steps of the README's walkthrough are methods here, so that
// the same steps run on loopback and across a link between two network namespaces.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/update/selfupdate.hpp"
#include "e2e/pty_reader.hpp"
#include "e2e/mesh/pump_nodes.hpp"
#include "proto/totp.hpp"
#include "store/db/spool.hpp"
#include "store/identity/node_key.hpp"
#include "support/release_signer.hpp"
#include "wire/files/release_records.hpp"

namespace qel::e2e {

// A newer signed release (set 7, `binary` for Linux) staged in `home`, as `qel update
// fetch` leaves one; false when it could not be staged.
inline bool stage_newer_release(const std::filesystem::path& home, const test::ReleaseSigner& key,
                                const std::string& binary) {
  constexpr const char* kLinux = "x86_64-unknown-linux-gnu";
  test::SetSpec s;
  s.version = 7;
  s.channel = "stable";
  s.product_version = "";
  s.artifacts[kLinux] = {"qel-linux", binary};
  const std::string meta = test::set_metadata(s, key.key_id);
  return client::selfupdate::stage_update_set(home / "releases", wire::SignedUpdateSet{meta, key.sign_hex(meta)},
                                              {{kLinux, binary}})
      .has_value();
}

class TwoMachines : public TwoNodes {
 protected:
  // The machines share nothing yet: they meet through the commands the tests run.
  static MeshOptions machines_options(bool sh_adapter = true) {
    return {.tag = "qel-pump2",
            .daemon_json = R"({"relay": "disabled", "registry_pump_period_ms": 1000, "notif_pump_period_ms": 500})",
            .sh_adapter = sh_adapter};
  }
  explicit TwoMachines(MeshOptions o = machines_options()) : TwoNodes(std::move(o)) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the subnet trust commands run elevated";
    TwoNodes::SetUp();
    if (HasFatalFailure()) return;
    for (auto* n : {&a_, &b_}) key_.trust_in(n->home);  // a user trusts the same key on each machine
  }

  static bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
  }

  // One command on `n`, kept in the transcript shown when a step fails.
  Ran run(const Node& n, std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
          std::chrono::milliseconds bound = std::chrono::seconds(120)) {
    std::string line = n.name + "$ qel";
    for (const auto& a : args) line += " " + a;
    auto o = n.command(std::move(args));
    o.env["NO_COLOR"] = "1";
    auto r = run_child(o, {input, true, true}, bound);
    std::lock_guard lock(transcript_mu_);
    transcript_ += line + "\n" + r.out + r.err + "[exit " + std::to_string(r.code) + "]" + r.trouble + "\n";
    return r;
  }
  std::string said() {
    std::lock_guard lock(transcript_mu_);
    return "\n--- transcript\n" + transcript_ + "--- A\n" + a_.log() + "--- B\n" + b_.log();
  }

  std::string node_id(const Node& n) const {
    auto k = store::identity::read_node_key_at(identity(n) / "node.key");
    return k ? proto::identity::to_hex(k->public_key()) : "";
  }

  // `qel subnet create lab --open` on A's terminal, its admin key proven by its code.
  void create_lab(const std::string& name = "lab") {
    auto o = a_.command({"subnet", "create", name, "--open"});
    o.env["NO_COLOR"] = "1";
    auto p = platform::spawn_pty(o, 50, 200);
    ASSERT_TRUE(p);
    PtyReader term(std::move(*p));
    ASSERT_TRUE(term.seen("current admin code (Esc cancels): ")) << term.output();
    auto admin = secret_of(term.output(), term.output().find("--- ADMIN KEY"));
    ASSERT_TRUE(admin) << term.output();
    term.type(proto::totp::current_code(*admin, platform::clock::now_ms() / 1000) + "\r");
    ASSERT_TRUE(term.seen("Press Enter to close")) << term.output();
    term.type("\r");
    ASSERT_EQ(term.finish(), 0) << term.output();
    std::lock_guard lock(transcript_mu_);
    transcript_ += "a$ qel subnet create " + name + " --open\n" + term.output() + "\n";
  }

  // A's current member code of lab, as `qel subnet show-code lab` prints it.
  std::optional<std::string> lab_code() {
    auto shown = run(a_, {"--json", "subnet", "show-code", "lab"});
    auto j = nlohmann::json::parse(shown.out, nullptr, false);
    if (!j.is_object() || !j.contains("code")) return std::nullopt;
    return j["code"].get<std::string>();
  }

  // B joins with the code A shows; a code that rotated between the two is asked again.
  void join_lab() {
    Ran joined;
    ASSERT_TRUE(eventually([&] {
      auto code = lab_code();
      if (!code) return false;
      joined = run(b_, {"subnet", "join", "lab", "--code", *code});
      return joined.code == 0;
    }, std::chrono::seconds(120), std::chrono::seconds(1))) << said();
    EXPECT_EQ(joined.out.rfind("JOINED SUBNET: lab\n", 0), 0u) << said();
    a_.id = node_id(a_);
    b_.id = node_id(b_);
  }

  // Waits until A's listing shows `id` on B in lab.
  bool a_sees(const std::string& id) {
    return eventually([&] {
      auto r = run(a_, {"endpoint", "list", "--json"});
      auto j = nlohmann::json::parse(r.out, nullptr, false);
      if (!j.is_object()) return false;
      for (const auto& g : j.value("subnets", nlohmann::json::array()))
        for (const auto& e : g.value("endpoints", nlohmann::json::array()))
          if (g.value("name", "") == "lab" && e.value("id", "") == id && e.value("node", "") == b_.id) return true;
      return false;
    }, std::chrono::seconds(60), std::chrono::milliseconds(250));
  }

  // beta@B, as A addresses it.
  std::string beta_at() const { return "beta@" + b_.id.substr(0, 12); }

  // The walkthrough after the join: B lists two members, hosts beta, A lists it and
  // sends to it.
  void host_and_send() {
    auto status = run(b_, {"subnet", "status", "lab"});
    EXPECT_EQ(status.code, 0) << said();
    EXPECT_TRUE(has(status.out, "lab     2      ")) << said();

    ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said();
    ASSERT_EQ(run(b_, {"endpoint", "start", "beta"}).code, 0) << said();
    ASSERT_TRUE(a_sees("beta")) << said();
    // A can hear of beta before it hears that beta runs, and the plain listing hides a
    // suspended endpoint: wait for the news that it is up.
    EXPECT_TRUE(eventually([&] { return has(run(a_, {"endpoint", "list"}).out, "beta"); },
                           std::chrono::seconds(60), std::chrono::milliseconds(250)))
        << said();

    // A line sent from A reaches beta on B. Its shell has no translation binary to type
    // it with, so it waits in beta's spool there, as a send made on B would, and A is
    // told so.
    auto sent = run(a_, {"send", beta_at()}, "hello from A\n");
    EXPECT_EQ(sent.code, 0) << said();
    EXPECT_TRUE(has(sent.out + sent.err, "SENT(WAN):beta@")) << said();
    EXPECT_TRUE(has(sent.out + sent.err, " (spooled)\n")) << said();
    EXPECT_FALSE(has(sent.out + sent.err, b_.id)) << said();  // named as the listing names it
    auto spooled = store::spool::list_undelivered(b_.endpoint_dir("beta"));
    ASSERT_TRUE(spooled) << said();
    ASSERT_EQ(spooled->size(), 1u) << said();
    EXPECT_TRUE(has(spooled->front().body, ">hello from A</EVENT>")) << spooled->front().body << said();
  }

  // A knocks on beta; B sees it waiting and approves what it asks.
  void knock_and_approve() {
    auto knock = run(a_, {"knock", beta_at(), "--send-receive"});
    EXPECT_EQ(knock.code, 0) << said();
    std::string id;
    ASSERT_TRUE(eventually([&] {
      auto r = run(b_, {"knock", "list", "--for", "beta", "--json"});
      auto j = nlohmann::json::parse(r.out, nullptr, false);
      if (j.is_array() && j.size() == 1) id = j[0].value("id", "");
      return !id.empty();
    }, std::chrono::seconds(30), std::chrono::milliseconds(500))) << said();
    auto waiting = run(b_, {"knock", "list", "--for", "beta"});
    // The knocker by its node's name, as the listings give it, never its whole key.
    EXPECT_TRUE(has(waiting.out, "waiting for beta:\n  " + id + "  ")) << said();
    EXPECT_TRUE(has(waiting.out, a_.id.substr(0, 8) + "…") && !has(waiting.out, a_.id)) << said();
    EXPECT_TRUE(has(waiting.out, " wants MSG")) << said();
    auto approved = run(b_, {"knock", "approve", id, "--approve-requested"});
    EXPECT_EQ(approved.code, 0) << said();
    EXPECT_TRUE(has(approved.out, "approved — granted MSG\n")) << said();
  }

  // A reads what B's digest of beta holds.
  void read_digest() {
    {
      std::ofstream out(b_.endpoint_dir("beta") / "digest.log", std::ios::app);
      out << R"({"role":"input","text":"build the parser"})" << "\n" << R"({"role":"agent","text":"done"})" << "\n";
    }
    auto there = run(b_, {"endpoint", "digest", "beta"});
    ASSERT_EQ(there.code, 0) << said();
    auto digest = run(a_, {"endpoint", "digest", beta_at()});
    EXPECT_EQ(digest.code, 0) << said();
    EXPECT_EQ(digest.out, there.out) << said();
    EXPECT_TRUE(has(digest.out, "build the parser")) << said();
  }

  std::mutex transcript_mu_;
  std::string transcript_;
  test::ReleaseSigner key_;
};

}  // namespace qel::e2e
