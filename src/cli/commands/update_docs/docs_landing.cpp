// Landing the staged documentation bundle as the state home's docs directory: the
// new tree is unpacked beside the old one and swapped in by two renames.
#include <system_error>

#include "cli/commands/update_docs/update_common.hpp"
#include "client/release_archive.hpp"
#include "client/update/selfupdate.hpp"
#include "client/update/update_verify.hpp"
#include "platform/fs/fs.hpp"
#include "platform/io_error.hpp"
#include "runtime/launch/bounded.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli {

namespace sfs = std::filesystem;

namespace {

void skipped(const std::string& why) { err_text("UPDATE_DOCS_SKIPPED: " + why + " \u2014 docs retry next fetch"); }

// The bundle checks out against the docs entry of the staged, signed set.
bool reverified(const sfs::path& releases_dir, std::string_view bundle) {
  namespace su = client::selfupdate;
  auto staged = su::read_staged_release(releases_dir);
  if (!staged) return false;
  const auto* set = std::get_if<su::StagedSet>(&*staged);
  if (!set) return false;
  auto meta = wire::UpdateSetMetadata::from_json(set->release.metadata_json);
  return meta && client::update_verify::check_set_docs(*meta, bundle).has_value();
}

}  // namespace

void land_staged_docs(const sfs::path& releases_dir) {
  namespace su = client::selfupdate;
  auto bundle = su::read_staged_docs(releases_dir);
  if (!bundle) return;
  if (!reverified(releases_dir, *bundle)) {
    err_text(
        "UPDATE_DOCS_SKIPPED: staged docs bundle failed re-verification against the signed set \u2014 docs retry next "
        "fetch");
    return;
  }
  const sfs::path home = store::perch::home_dir();
  const sfs::path docs = home / "docs", fresh = home / "docs.new", old = home / "docs.old";
  platform::fs::remove_tree_quietly(fresh);
  std::error_code ec;
  sfs::create_directories(fresh, ec);
  if (ec) return skipped("create " + fresh.string() + ": " + platform::error_text(ec));
  // The shared unpacker: owners and modes are not taken from the bundle, and nothing in
  // it may reach outside docs.new.
  if (auto u = client::archive::unpack(su::staged_docs_path(releases_dir), fresh, std::chrono::seconds(120)); !u) {
    platform::fs::remove_tree_quietly(fresh);
    using K = client::archive::UnpackError::Kind;
    if (u.error().kind == K::Exit)
      return skipped("tar exit " + runtime::exit_code_debug(u.error().code) + ": " + u.error().text);
    return skipped("tar: " + u.error().text);
  }
  platform::fs::remove_tree_quietly(old);
  if (sfs::exists(sfs::symlink_status(docs, ec))) {
    sfs::rename(docs, old, ec);
    if (ec) {
      platform::fs::remove_tree_quietly(fresh);
      return skipped("retire old docs: " + platform::error_text(ec));
    }
  }
  sfs::rename(fresh, docs, ec);
  if (ec) {
    std::error_code back;
    sfs::rename(old, docs, back);
    platform::fs::remove_tree_quietly(fresh);
    return skipped("promote docs: " + platform::error_text(ec));
  }
  platform::fs::remove_tree_quietly(old);
  su::remove_staged_docs(releases_dir);
  out_text("UPDATE_DOCS_LANDED: " + docs.string());
}

}  // namespace qel::cli
