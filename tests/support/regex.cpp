#include "support/regex.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qel::test {
namespace {

re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

[[noreturn]] void bad_pattern(std::string_view pattern, const std::string& why) {
  std::fprintf(stderr, "qel::test regex: pattern \"%.*s\": %s\n", static_cast<int>(pattern.size()), pattern.data(),
               why.c_str());
  std::abort();
}

// A bad pattern is the test author's mistake: print RE2's error and abort.
std::unique_ptr<const RE2> compile(std::string_view pattern, int groups = 0) {
  RE2::Options opts;
  // Bytes, as std::regex over char saw them.
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  auto re = std::make_unique<const RE2>(piece(pattern), opts);
  if (!re->ok()) bad_pattern(pattern, re->error());
  if (re->NumberOfCapturingGroups() < groups) bad_pattern(pattern, "no group to capture");
  return re;
}

}  // namespace

bool full_match(std::string_view text, std::string_view pattern) {
  return RE2::FullMatch(piece(text), *compile(pattern));
}

bool contains_match(std::string_view text, std::string_view pattern) {
  return RE2::PartialMatch(piece(text), *compile(pattern));
}

std::optional<std::string> full_capture(std::string_view text, std::string_view pattern) {
  std::string group;
  if (!RE2::FullMatch(piece(text), *compile(pattern, 1), &group)) return std::nullopt;
  return group;
}

std::optional<std::string> first_capture(std::string_view text, std::string_view pattern) {
  std::string group;
  if (!RE2::PartialMatch(piece(text), *compile(pattern, 1), &group)) return std::nullopt;
  return group;
}

std::optional<std::vector<std::string>> consume_match(std::string_view& text, std::string_view pattern) {
  const auto re = compile(pattern);
  const int n = re->NumberOfCapturingGroups();
  std::vector<std::string> groups(static_cast<std::size_t>(n) + 1);
  std::vector<RE2::Arg> args;
  std::vector<const RE2::Arg*> arg_ptrs;
  args.reserve(groups.size());
  for (std::size_t i = 1; i < groups.size(); ++i) arg_ptrs.push_back(&args.emplace_back(&groups[i]));
  auto rest = piece(text);
  if (!RE2::ConsumeN(&rest, *re, arg_ptrs.data(), n)) return std::nullopt;
  const auto used = static_cast<std::size_t>(rest.data() - text.data());
  groups[0] = text.substr(0, used);
  text.remove_prefix(used);
  return groups;
}

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view with) {
  // RE2 reads `\1` and `\\` in a rewrite; doubling each backslash keeps `with` literal.
  std::string rewrite;
  for (char c : with) {
    if (c == '\\') rewrite += '\\';
    rewrite += c;
  }
  std::string out(text);
  RE2::GlobalReplace(&out, *compile(pattern), piece(rewrite));
  return out;
}

}  // namespace qel::test
