#include "client/crc_swap.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "crypto/sha256.hpp"

namespace qel::client::crc_swap {

namespace sfs = std::filesystem;
using platform::IoError;

namespace {

IoError from_ec(const std::error_code& ec) { return platform::from_errno(ec.value()); }

void walk(const Path& root, const Path& dir, std::vector<Path>& files) {
  std::error_code ec;
  sfs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != sfs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto& p = it->path();
    if (it->is_directory(ec) && !it->is_symlink(ec))
      walk(root, p, files);
    else
      files.push_back(p.lexically_relative(root));
  }
}

Path sibling(const Path& target, const std::string& suffix) {
  return target.parent_path() / (target.filename().string() + suffix);
}

IoError wrapped(const char* step, const Path& from, const Path& to, const std::error_code& ec) {
  IoError e = from_ec(ec);
  e.text = std::string("crc_swap ") + step + ": " + from.string() + " -> " + to.string() + ": " + e.text;
  return e;
}

bool present(const Path& p) {
  std::error_code ec;
  return sfs::symlink_status(p, ec).type() != sfs::file_type::not_found && !ec;
}

struct Swapped {
  const SwapEntry* entry;
  std::optional<Path> old;
};

void roll_back(const std::vector<Swapped>& done) {
  std::error_code ec;
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    sfs::rename(it->entry->target, sibling(it->entry->target, ".new"), ec);
    if (it->old) sfs::rename(*it->old, it->entry->target, ec);
  }
}

void drop_new_siblings(const std::vector<SwapEntry>& plan) {
  std::error_code ec;
  for (const auto& e : plan) sfs::remove(sibling(e.target, ".new"), ec);
}

}  // namespace

qel::Result<std::vector<SwapEntry>, IoError> plan(const Path& staged_root, const Path& installed_root) {
  std::vector<Path> rel;
  walk(staged_root, staged_root, rel);
  std::vector<SwapEntry> out;
  for (const auto& r : rel) {
    SwapEntry e{r, staged_root / r, installed_root / r};
    auto installed = crypto::sha256_file(e.target);
    if (installed) {
      auto staged = crypto::sha256_file(e.staged);
      if (!staged) return std::unexpected(staged.error());
      if (*staged == *installed) continue;
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const SwapEntry& a, const SwapEntry& b) {
    return std::lexicographical_compare(a.relative.begin(), a.relative.end(), b.relative.begin(), b.relative.end());
  });
  return out;
}

qel::Result<void, IoError> apply(const std::vector<SwapEntry>& plan) {
  std::error_code ec;
  // Old copies a running program held open at an earlier swap.
  for (const auto& e : plan) {
    if (!present(e.target)) continue;
    const std::string f = e.target.filename().string();
    sfs::directory_iterator it(e.target.parent_path(), ec);
    if (ec) continue;
    for (; it != sfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string n = it->path().filename().string();
      if (n == f + ".old" || n.rfind(f + ".old-", 0) == 0) {
        std::error_code rm;
        sfs::remove(it->path(), rm);
      }
    }
  }
  for (const auto& e : plan) {
    sfs::create_directories(e.target.parent_path(), ec);
    if (ec) return std::unexpected(from_ec(ec));
    const Path next = sibling(e.target, ".new");
    sfs::copy_file(e.staged, next, sfs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(wrapped("stage new", e.staged, next, ec));
  }
  std::vector<Swapped> done;
  for (const auto& e : plan) {
    const Path next = sibling(e.target, ".new");
    std::optional<Path> old;
    if (present(e.target)) {
      Path name = sibling(e.target, ".old");
      for (int n = 1; present(name); ++n) name = sibling(e.target, ".old-" + std::to_string(n));
      sfs::rename(e.target, name, ec);
      if (ec) {
        auto err = wrapped("displace original", e.target, name, ec);
        roll_back(done);
        drop_new_siblings(plan);
        return std::unexpected(err);
      }
      old = name;
    }
    sfs::rename(next, e.target, ec);
    if (ec) {
      auto err = wrapped("commit new", next, e.target, ec);
      std::error_code back;
      if (old) sfs::rename(*old, e.target, back);
      roll_back(done);
      drop_new_siblings(plan);
      return std::unexpected(err);
    }
    done.push_back({&e, old});
  }
  for (const auto& s : done) {
    if (s.old) sfs::remove(*s.old, ec);
  }
  return {};
}

}  // namespace qel::client::crc_swap
