// `qel shell send`: a text or file payload down the durable text and file channel.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include <chrono>
#include <system_error>

#include "cli/commands/shell/shell_frame.hpp"
#include "client/shell/shell_channel.hpp"
#include "platform/fs/fs.hpp"
#include "proto/json_build.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/transfer.hpp"
#include "store/perch/shell_records.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ShellSend>& verb_form(std::type_identity<ShellSend>) {
  static const auto f = argparse::form<ShellSend>(
      argparse::cmd("send").about(
          "Send a text and/or file payload down the durable 2-way text+file channel (agent→shell; the shell "
          "answers via ordinary `qel send`). File transfers are progress-queryable by xfer id"),
      {
          shell::shell_ref<ShellSend>("Canonical id or alias"),
          Arg::pos("text", 2, &ShellSend::text).help("The text payload"),
          Arg::opt("file", &ShellSend::file).parser(argparse::path_parser).help("A file to transfer to the shell"),
          shell::owner<ShellSend>(),
      });
  return f;
}

namespace fs = std::filesystem;

std::string default_file_name(const fs::path& path) {
  auto name = path.filename().string();
  return name.empty() ? std::string("blob") : name;
}

std::string transfer_progress_json(std::string_view xfer_id, std::string_view rel_path, std::uint64_t total,
                                   std::string_view state, std::uint64_t done) {
  return store::transfer::to_stored({std::string(xfer_id), std::string(rel_path), done, total, std::string(state)});
}

fs::path transfer_progress_path(std::string_view xfer_id) {
  return store::transfer::file_path(store::transfer::dir(), xfer_id, true);
}

namespace {

using shell::line;

// A failed progress write changes nothing about the transfer itself.
void write_progress(std::string_view xfer_id, std::string_view rel_path, std::uint64_t total, std::string_view state,
                    std::uint64_t done) {
  (void)store::transfer::write_progress(
      store::transfer::dir(), true, {std::string(xfer_id), std::string(rel_path), done, total, std::string(state)});
}

std::string new_xfer_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "shx-" + std::to_string(ns.count() > 0 ? ns.count() : 0);
}

}  // namespace

int verb_run(const ShellSend& a, const Invocation&) {
  int code = 1;
  auto owner_r =
      shell::resolve_owner(a.owner, "NO_SELF: shell send needs an owner (--owner <id> or $VUN_SESSION_ID)", code);
  if (!owner_r) return code;
  const std::string& owner = *owner_r;
  if (!a.text && !a.file) {
    line("USAGE: shell send <ref> [text] [--file <path>]");
    return 2;
  }
  const auto vunery = store::perch::vunery_dir();
  auto found = store::shellinfo::find_shell(vunery, owner, a.shell_ref);
  if (!found) {
    line("NO_SHELL:" + a.shell_ref + ": no such instance for " + owner);
    return 1;
  }
  const auto& [id, info] = *found;
  auto resolved = runtime::adapters::resolve_adapter_spec(store::perch::adapters_dir(), info.adapter_name);
  if (!resolved || resolved->manifest.adapter.kind != runtime::manifest::AdapterKind::Shell ||
      !resolved->manifest.shell) {
    line("SHELL_ADAPTER_UNREGISTERED:" + id + ": adapter " + info.adapter_name + " is not registered/active");
    return 1;
  }
  const auto& settings = *resolved->manifest.shell;
  if (settings.command_receipt == runtime::manifest::CommandReceipt::Http) {
    line("SHELL_RECEIPT_UNSUPPORTED:" + id + ": command_receipt=http is not implemented yet");
    return 1;
  }
  const auto dir = store::perch::shell_dir(vunery, owner, id);
  auto token = client::shellhost::read_link_token(dir);
  if (!token) {
    line("NO_LINK:" + id + ": no link token parked (instance never launched)");
    return 1;
  }
  const auto key = client::shelllink::link_key(*token);
  auto spool = [&](const std::string& record) -> bool {
    auto s = client::shellhost::spool_to_shell(vunery, owner, id, client::shelllink::tag_record(key, record));
    if (!s) line("SHELL_SEND_FAIL:" + id + ": " + s.error());
    return static_cast<bool>(s);
  };
  std::string summary;
  if (a.text) {
    if (!spool(client::shelllink::encode_text_record(owner, *a.text))) return 1;
    summary = "text";
  }
  if (a.file) {
    const std::string given = a.file->string();
    const std::string name = default_file_name(*a.file);
    std::error_code ec;
    auto size = fs::file_size(*a.file, ec);
    if (ec) {
      line("SHELL_SEND_FAIL:" + id + ": read " + given + ": " + ec.message());
      return 1;
    }
    const std::string xfer = new_xfer_id();
    const std::string rel = "files/" + xfer + "-" + name;
    write_progress(xfer, rel, size, "active", 0);
    const auto dest = dir / rel;
    fs::create_directories(dest.parent_path(), ec);
    if (!ec) fs::copy_file(*a.file, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      write_progress(xfer, rel, size, "error", 0);
      line("SHELL_SEND_FAIL:" + id + ": copy " + given + ": " + ec.message());
      return 1;
    }
    write_progress(xfer, rel, size, "done", size);
    if (!spool(client::shelllink::encode_file_record(owner, xfer, rel, name))) return 1;
    summary += std::string(summary.empty() ? "" : " + ") + "file xfer-id=" + xfer;
  }
  shell::report_shell_delivery(vunery, owner, id, settings.command_receipt, summary);
  return 0;
}

}  // namespace qel::cli
