#include "cli/commands/shell/shell_frame.hpp"
#include "cli/commands/subnet/subnet_common.hpp"

#include "cli/core/output.hpp"
#include "cli/core/stdin_read.hpp"
#include "cli/route/driver.hpp"
#include "cli/route/roster_identity.hpp"
#include "client/shell/shell_channel.hpp"
#include "client/shell/shell_consent.hpp"
#include "platform/fs/fs.hpp"
#include "platform/term_raw.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/trust/grants.hpp"
#include "platform/clock.hpp"
#include "store/db/notif_store.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/epoch.hpp"
#include "store/trust/subnet.hpp"
#include "store/trust/visibility.hpp"
#include "wire/mesh/refusal.hpp"

namespace qel::cli::shell {

using client::ShellActionError;

void line(std::string_view text) { proto::oneline::emit(text); }

std::optional<std::string> resolve_owner(const std::optional<std::string>& given, std::string_view no_self,
                                         int& code) {
  code = 1;
  if (given) {
    // The owner names a directory under the state home: it may not climb out of it.
    const std::string& o = *given;
    if (o == "." || o == ".." || o.find('/') != std::string::npos || o.find('\0') != std::string::npos) {
      line("INVALID_OWNER:" + o + ": an owner is an endpoint id (no '/', not '.' or '..')");
      code = 2;
      return std::nullopt;
    }
    return o;
  }
  if (auto self = roster::roster_identity()) return *self;
  line(no_self);
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> split_remote(std::string_view reference) {
  auto at = reference.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(reference.substr(0, at)), std::string(reference.substr(at + 1))};
}

int shell_remote_action(std::string_view owner, std::string_view node, std::string_view reference,
                        std::string_view action, const std::vector<std::string>& args, bool force) {
  using K = driver::ShellLinkOutcome::Kind;
  const std::string target = std::string(owner) + "@" + std::string(node);
  const std::string ref(reference);
  auto link = driver::system_link();
  auto o = driver::daemon_call_shell_remote(*link, target, reference, action, args);
  switch (o.kind) {
    case K::Ok:
      if (force && o.text == "already online") {
        line("SHELL_REMOTE_FORCE_UNHONORED:" + ref + " at " + o.node + ": the node answered '" + o.text +
             "' to a --force relink — the binary was NOT stopped and NOT restarted. That reply means the node's qel "
             "predates --force and ignored it; run the relink on " +
             o.node + " itself, or update it.");
        return 1;
      }
      line("SHELL_REMOTE:" + ref + " at " + o.node + ": " + o.text);
      return 0;
    case K::NoShell: line("NO_SHELL:" + ref + ": no such instance for " + std::string(owner) + " at " + o.node); return 1;
    case K::NoReply:
      line("SHELL_REMOTE_REFUSED:" + ref + ": " + o.node + " closed the stream without a reply (access gate)");
      return 1;
    case K::Refused: line("SHELL_REMOTE_REFUSED:" + ref + ": " + wire::refusal::by_rules_of(o.node, o.text)); return 1;
    case K::Other: line("SHELL_REMOTE_FAIL:" + ref + " at " + o.node + ": " + o.text); return 1;
    case K::SeveralNodes: line("AMBIGUOUS:" + target + " — " + o.text); return 1;
    case K::NotFound: line("NO_ENDPOINT:" + target + ": no routable remote instance in any visible subnet"); return 1;
    case K::Failed: break;
  }
  line("SHELL_REMOTE_FAIL:" + ref + ": " + o.text);
  return 1;
}

void report_shell_link_error(std::string_view tag_v, std::string_view ref_v, std::string_view owner,
                             const ShellActionError& error) {
  const std::string tag(tag_v), ref(ref_v);
  struct V {
    const std::string& tag;
    const std::string& ref;
    std::string_view owner;
    std::string operator()(const ShellActionError::NoShell&) const {
      return "NO_SHELL:" + ref + ": no such instance for " + std::string(owner);
    }
    std::string operator()(const ShellActionError::AdapterUnregistered& a) const {
      return "SHELL_ADAPTER_UNREGISTERED:" + ref + ": adapter " + a.adapter +
             " is not registered/active (qel adapter add)";
    }
    std::string operator()(const ShellActionError::ReceiptUnsupported&) const {
      return "SHELL_RECEIPT_UNSUPPORTED:" + ref + ": command_receipt=http is not implemented yet";
    }
    std::string operator()(const ShellActionError::NoLink&) const {
      return "NO_LINK:" + ref + ": no link token parked (instance never launched)";
    }
    std::string operator()(const ShellActionError::Vocab& v) const { return tag + "_REFUSED:" + ref + ": " + v.text; }
    std::string operator()(const ShellActionError::Failed& f) const { return tag + "_FAIL:" + ref + ": " + f.text; }
    std::string operator()(const ShellActionError::AlreadyOnline&) const {
      return "SHELL_ALREADY_ONLINE:" + ref +
             ": relink is the online switch — nothing to do (pass --force to stop the running binary and relink it)";
    }
    std::string operator()(const ShellActionError::ForceEphemeral&) const {
      return "SHELL_RELINK_FORCE_EPHEMERAL:" + ref +
             ": this instance is ephemeral — its close IS its teardown (perch + spool history erased, mint slot "
             "freed), so --force would destroy the instance it was asked to restart. Nothing was stopped and nothing "
             "was erased. To replace it: `qel shell teardown " +
             ref + "` then `qel shell spawn <adapter>` (a NEW canonical id); to keep this instance, leave it running.";
    }
    std::string operator()(const ShellActionError::ForceSurvivor& s) const {
      return "SHELL_RELINK_FORCE_SURVIVOR:" + ref + ": the link was closed but pid=" + std::to_string(s.pid) +
             " was not proven stopped — " + std::string(client::pid_proof_text(s.proof)) +
             ". The relaunch is REFUSED (a second binary for one instance would be unreachable through the retired "
             "token and invisible to the record); the instance is now offline and re-linkable once that process is "
             "gone.";
    }
    std::string operator()(const ShellActionError::NeedsApproval& n) const {
      std::string_view op = n.request.capability;
      if (op.starts_with("shell-act:")) op.remove_prefix(10);
      return tag + "_NEEDS_APPROVAL:" + ref + ": op '" + std::string(op) + "' is gated — approve on the shell's node";
    }
  };
  line(std::visit(V{tag, ref, owner}, error.v));
}

client::consent::Answer parse_consent_answer(std::string_view answer, bool offer_always) {
  using client::consent::Answer;
  std::string a(proto::text::trim(answer));
  for (auto& c : a)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (a == "o" || a == "once") return Answer::Once;
  if (offer_always && (a == "a" || a == "always")) return Answer::Always;
  return Answer::Deny;
}

namespace {

std::string_view choices(bool offer_always) { return offer_always ? "[o]nce / [a]lways / [d]eny" : "[o]nce / [d]eny"; }

// Asks on the terminal; 0 when the act may go ahead.
int ask(const store::GrantRow& row, bool offer_always, const std::string& prompt, const std::string& shown_qualifier,
        const std::string& denied) {
  print_stderr(prompt + " " + std::string(choices(offer_always)) + " ");
  std::fflush(stderr);
  std::string answer = read_stdin_line().value_or("");
  switch (parse_consent_answer(answer, offer_always)) {
    case client::consent::Answer::Once: return 0;
    case client::consent::Answer::Always: {
      // An unreadable store would read as empty and lose its rows on the save.
      auto path = store::grants::store_path();
      if (platform::fs::exists_no_follow(path) && !platform::fs::read_file(path)) {
        line("GRANT_FAIL: " + path.string() + " exists but cannot be read; nothing was stored");
        return 1;
      }
      auto grants = store::grants::load_store();
      client::consent::ConsentRequest req{row.capability, row.agent, row.node, row.qualifier};
      (void)client::consent::record_always_answer(grants, req, client::consent::Answer::Always);
      if (auto s = store::grants::save_store(grants); !s) {
        line("GRANT_FAIL: " + s.error().text);
        return 1;
      }
      line("GRANT_ADD:" + row.capability + ":" + row.agent + ":" + shown_qualifier);
      return 0;
    }
    default: break;
  }
  line(denied);
  return 1;
}

}  // namespace

void post_consent_notif(std::string_view prompt_text, const store::GrantRow& row) {
  const auto subnets = store::subnet::load_store();
  auto anchor = resolve_anchor_subnet(subnets, std::nullopt, store::perch::home_subnet_of(row.agent));
  std::string subnet;
  if (anchor) subnet = *anchor;
  else if (subnets.subnets.size() == 1) subnet = subnets.subnets.front().name;
  else return;  // nowhere to post it: the CONSENT_PENDING line still says what to do
  auto db = store::notif_store::open_db();
  if (!db) return;
  auto epoch = store::epoch::load();
  const auto ctx = store::load_subnets_and_visibility();
  client::consent::ConsentRequest req{row.capability, row.agent, row.node, row.qualifier};
  auto id = client::consent::notify_grant_request(req, *db, epoch, subnet, ctx, prompt_text,
                                                  static_cast<std::int64_t>(platform::clock::now_ms()));
  if (id) line("CONSENT_NOTIF:" + *id + " (answer it or use the grant-add line it carries)");
  else line("CONSENT_NOTIF_FAIL: " + id.error());
}

int consent_prompt(const store::GrantRow& row, bool offer_always, std::string_view text_v) {
  const std::string text(text_v);
  const std::string q = row.qualifier.value_or("?");
  if (!platform::term::stdin_is_tty()) {
    if (offer_always) post_consent_notif("spawn needs approval (" + text + ")", row);
    if (offer_always)
      line("CONSENT_PENDING:" + q + ": spawn needs approval (" + text +
           ") — answer the consent notif, or allow always: `qel grant add " + row.capability + " " + row.agent +
           " --qualifier " + q + "`");
    else
      line("SHELL_APPROVAL_REQUIRED:" + q + ": " + text +
           " — per-spawn approval is interactive by definition (never persisted); re-run from a terminal");
    return 1;
  }
  return ask(row, offer_always, "SHELL_SPAWN_APPROVAL:" + q + ": " + text + " — approve?", q,
             "SHELL_SPAWN_DENIED:" + q + ": " + text);
}

int consent_prompt_with_qualifier(const store::GrantRow& row, bool offer_always, std::string_view text_v) {
  const std::string text(text_v);
  const std::string q = row.qualifier.value_or("—");
  if (!platform::term::stdin_is_tty()) {
    if (offer_always) post_consent_notif(text, row);
    if (offer_always)
      line("CONSENT_PENDING:" + row.capability + ": " + text +
           " — answer the consent notif, or allow always: `qel grant add " + row.capability + " " + row.agent +
           (row.qualifier ? " --qualifier " + *row.qualifier : std::string()) + "`");
    else
      line("SHELL_APPROVAL_REQUIRED:" + row.capability + ": " + text +
           " — per-act approval is interactive by definition (never persisted); re-run from a terminal");
    return 1;
  }
  return ask(row, offer_always, "SHELL_ACT_APPROVAL:" + row.capability + ": " + text + " (class " + q + ") — approve?",
             q, "SHELL_ACT_DENIED:" + row.capability + ": " + text);
}

void report_shell_delivery(const Path& vunery, std::string_view owner, std::string_view shell_id,
                           std::optional<runtime::manifest::CommandReceipt> receipt, std::string_view summary) {
  const std::string head = "SHELL_SENT:" + std::string(shell_id) + " " + std::string(summary);
  if (receipt == runtime::manifest::CommandReceipt::Stdin) {
    auto d = client::shelllink::deliver_via_daemon(vunery, owner, shell_id);
    if (d) {
      line(head + " (" + std::to_string(*d) + " frame(s) via stdin)");
    } else {
      line("SHELL_SPOOLED:" + std::string(shell_id) + " " + std::string(summary) + " (stdin delivery pending: " +
           d.error() + ")");
    }
    return;
  }
  line("SHELL_SPOOLED:" + std::string(shell_id) + " " + std::string(summary) + " (relay drain: api poll --link)");
}

}  // namespace qel::cli::shell
