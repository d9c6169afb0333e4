/*
 * Turns a routing outcome and a request's Range and precondition headers into the status, headers
 * and body of an HTTP answer. For a file, the opened descriptor is measured, the Range is read
 * against that length, and the resulting plan sets the status, the headers and the span of bytes
 * to read. A caller either takes the span piece by piece from the returned body or gets it
 * gathered in memory by respond, which drives the same reader. Preconditions are judged
 * separately, from the request headers and the status the answer would otherwise have. Failures to
 * open or read a file become text answers, not exceptions.
 */
#include "client/web/web_response.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <system_error>
#include <vector>

#include "platform/decimal.hpp"
#include "proto/text.hpp"

namespace qel::client::webserve {

namespace {

std::optional<std::uint64_t> number(std::string_view t) {
  auto v = platform::parse_u64_decimal(t, platform::LeadingPlus::Allowed);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

// Against a body of 1000 bytes, "bytes=200-299" gives 200 to 299, "bytes=500-5000" is cut to 500
// to 999, and "bytes=-300" gives 700 to 999.
RangeAnswer parse_range(std::uint64_t body_len, std::optional<std::string_view> header) {
  if (!header) return NoRange{};
  std::string_view t = proto::text::trim(*header);
  // The unit is compared without regard to case (RFC 9110 section 14.1).
  constexpr std::string_view unit = "bytes=";
  if (proto::text::ascii_lower(t.substr(0, unit.size())) != unit) return NoRange{};
  // Of the list of ranges, empty elements are ignored (section 5.6.1); one is honoured.
  std::optional<std::string_view> one;
  for (std::string_view rest = t.substr(unit.size());;) {
    const auto comma = rest.find(',');
    const std::string_view element = proto::text::trim(rest.substr(0, comma));
    if (!element.empty()) {
      // A second non-empty element drops the whole header, so "bytes=0-1,5-6" is answered with the
      // full body, while "bytes=,0-1," still counts as one range.
      if (one) return NoRange{};
      one = element;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!one) return NoRange{};
  const std::string_view set = *one;
  const auto dash = set.find('-');
  if (dash == std::string_view::npos) return NoRange{};
  std::string_view first = proto::text::trim(set.substr(0, dash));
  std::string_view last = proto::text::trim(set.substr(dash + 1));

  if (!first.empty()) {
    auto start = number(first);
    if (!start) return NoRange{};
    // This also catches every start when the body is empty, so the body_len - 1 below cannot wrap
    // around.
    if (*start >= body_len) return Unsatisfiable{};
    if (last.empty()) return ByteRange{*start, body_len - 1};
    auto end = number(last);
    if (!end || *end < *start) return NoRange{};
    return ByteRange{*start, std::min(*end, body_len - 1)};
  }
  if (last.empty()) return NoRange{};
  auto n = number(last);
  if (!n) return NoRange{};
  // A suffix of zero bytes or of an empty body selects nothing; leaving here keeps start <= end
  // and the subtraction below from wrapping.
  if (body_len == 0 || *n == 0) return Unsatisfiable{};
  // A suffix longer than the body means all of it: 5000 of 1000 bytes starts at 0.
  return ByteRange{*n > body_len ? 0 : body_len - *n, body_len - 1};
}

namespace {

// The elements of the lists of every header named `name`, trimmed, empty ones left out
// (RFC 9110 section 5.6.1); none when the request has no such header.
std::optional<std::vector<std::string_view>> list_header(const Headers& headers, std::string_view name) {
  // The views point into the strings of `headers`, which must outlive the result. A header that is
  // present but empty yields an empty list, which callers can tell from no header at all. Only the
  // header's own name is lowered, so `name` must be passed in lower case.
  std::optional<std::vector<std::string_view>> out;
  for (const auto& [k, v] : headers) {
    if (proto::text::ascii_lower(k) != name) continue;
    if (!out) out.emplace();
    for (std::string_view rest = v;;) {
      // A comma between an entity tag's quotes is part of the tag.
      std::size_t comma = 0;
      // The value "a,b", "c" with its quotes gives two elements, not three. A quote left open
      // takes the rest of the value into one element.
      for (bool quoted = false; comma < rest.size() && (quoted || rest[comma] != ','); ++comma)
        if (rest[comma] == '"') quoted = !quoted;
      const std::string_view element = proto::text::trim(rest.substr(0, comma));
      if (!element.empty()) out->push_back(element);
      if (comma >= rest.size()) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

Precondition precondition(const Headers& request_headers, int status) {
  // Only an answer that serves the target is made conditional (section 13.2.1); a 416
  // serves it too, its Range read after the preconditions (section 13.2.2).
  if ((status < 200 || status > 299) && status != 416) return Precondition::None;
  // This front gives no entity tag for anything it serves: no listed tag matches, and
  // "*" matches the target it serves.
  const auto is_any = [](const std::vector<std::string_view>& list) { return list.size() == 1 && list[0] == "*"; };
  // If-Match is judged first, so its failure wins over a matching If-None-Match. A list with no
  // elements is passed over as if the header were absent.
  if (const auto match = list_header(request_headers, "if-match"); match && !match->empty() && !is_any(*match))
    return Precondition::Failed;
  if (const auto none = list_header(request_headers, "if-none-match"); none && is_any(*none))
    return Precondition::NotModified;
  return Precondition::None;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands of the entities written here are not escaped again:
  // <a&b> becomes &lt;a&amp;b&gt;.
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

Response static_response(int status, std::string_view content_type, std::string body, bool head_only) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", std::string(content_type));
  // The length must be taken before the body is moved from, and it is the same for HEAD as for
  // GET.
  r.headers.emplace_back("content-length", std::to_string(body.size()));
  if (!head_only) r.body = std::move(body);
  return r;
}

Response redirect(std::string_view target, const std::optional<std::string>& query) {
  std::string to(target);
  if (query) to += "?" + *query;
  Response r;
  r.status = 302;
  r.headers.emplace_back("location", std::move(to));
  return r;
}

FilePlan file_plan(std::uint64_t file_len, std::string_view content_type, std::optional<std::string_view> range) {
  FilePlan p;
  p.content_type = std::string(content_type);
  const auto answer = parse_range(file_len, range);
  if (const auto* r = std::get_if<ByteRange>(&answer)) {
    // For "bytes=200-299" of a 1000-byte file the length is 299 - 200 + 1 = 100, the offset 200,
    // and the header reads "bytes 200-299/1000".
    p.status = 206;
    p.body_len = r->end - r->start + 1;
    p.offset = r->start;
    p.content_range = "bytes " + std::to_string(r->start) + "-" + std::to_string(r->end) + "/" + std::to_string(file_len);
  } else if (std::holds_alternative<Unsatisfiable>(answer)) {
    // body_len stays 0 here, so the answer announces an empty body and no reader is made for it.
    p.status = 416;
    p.content_type = std::string(kTextPlain);
    p.content_range = "bytes */" + std::to_string(file_len);
  } else {
    p.body_len = file_len;
  }
  return p;
}

Headers file_headers(const FilePlan& plan) {
  Headers h;
  h.emplace_back("content-type", plan.content_type);
  h.emplace_back("content-length", std::to_string(plan.body_len));
  if (plan.content_range) h.emplace_back("content-range", *plan.content_range);
  return h;
}

namespace {

std::string last_name(const std::filesystem::path& p) {
  std::string n = p.filename().string();
  std::string out;
  // Invalid sequences become U+FFFD.
  for (std::size_t i = 0; i < n.size();) {
    unsigned char c = static_cast<unsigned char>(n[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one,
    // such as a stray continuation byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= n.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(n[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(n, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so reading picks up again at the next valid character: 61 FF 62
      // becomes a, U+FFFD, b.
      ++i;
    }
  }
  return out;
}

Response read_fail(int err, bool head_only) {
  return text_answer(500, "READ_FAIL: " + std::error_code(err, std::generic_category()).message() + "\n", head_only);
}

// Whole reads at `at`, retried when interrupted or short: the bytes read, or -1 with
// errno (EIO when the file ends first).
ssize_t read_at(int fd, char* to, std::size_t n, std::uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    // pread takes an explicit position and leaves the descriptor's own offset alone, so the caller
    // keeps track of where it is.
    const ssize_t r = ::pread(fd, to + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      errno = EIO;
      return -1;
    }
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

int FileBody::next(std::string& piece) {
  if (left_ == 0) return 0;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kPiece));
  piece.resize(n);
  // A failed read leaves offset_ and left_ as they were, and the contents of `piece` are then not
  // to be used. 150000 bytes come as 65536, 65536 and 18928, then 0.
  if (read_at(fd_.get(), piece.data(), n, offset_) < 0) return -1;
  offset_ += n;
  left_ -= n;
  return 1;
}

FileReply open_file_reply(const FileOutcome& f, bool head_only, std::optional<std::string_view> range) {
  // Not blocking: a FIFO in a file's place must not hold the request.
  platform::Fd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // errno is saved at once, since building the answer's text may change it.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      return {text_answer(404, "NOT_FOUND: served resource " + last_name(f.path) + "\n", head_only), nullptr};
    return {read_fail(err ? err : EIO, head_only), nullptr};
  }
  struct stat st {};
  // The type and size are taken from the open descriptor, so they describe the file that will be
  // read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return {read_fail(errno ? errno : EIO, head_only), nullptr};
  // The errors the length of anything but a regular file gives.
  if (S_ISDIR(st.st_mode)) return {read_fail(EISDIR, head_only), nullptr};
  if (!S_ISREG(st.st_mode)) return {read_fail(ENOTSUP, head_only), nullptr};
  const FilePlan plan = file_plan(static_cast<std::uint64_t>(st.st_size), f.content_type, range);
  FileReply out;
  out.response.status = plan.status;
  out.response.headers = file_headers(plan);
  // The body takes over the descriptor. For HEAD, a 416 or an empty file there is no body, and the
  // descriptor closes on return.
  if (!head_only && plan.body_len != 0) out.body = std::make_unique<FileBody>(std::move(fd), plan.offset, plan.body_len);
  return out;
}

namespace {

Response file_response(const FileOutcome& f, bool head_only, std::optional<std::string_view> range) {
  auto reply = open_file_reply(f, head_only, range);
  if (!reply.body) return std::move(reply.response);
  const std::uint64_t len = reply.body->left();
  std::string body;
  body.reserve(static_cast<std::size_t>(len));
  for (std::string piece;;) {
    const int got = reply.body->next(piece);
    // The bytes gathered so far and the planned 200 or 206 are dropped for a 500, which is
    // possible because nothing has been sent yet.
    if (got < 0) return read_fail(errno ? errno : EIO, head_only);
    if (got == 0) break;
    body += piece;
  }
  reply.response.body = std::move(body);
  return std::move(reply.response);
}

}  // namespace

Response respond(const RouteOutcome& outcome, bool head_only, std::optional<std::string_view> range) {
  // A ready response is returned unchanged: head_only is not applied to it, so whoever built it
  // must already have left out the body for HEAD.
  if (const auto* r = std::get_if<Response>(&outcome)) return *r;
  if (const auto* p = std::get_if<ProxyOutcome>(&outcome))
    return text_answer(502, "NODE_UNAVAILABLE: " + p->label + ": this listener has no daemon to proxy through\n",
                       head_only);
  return file_response(std::get<FileOutcome>(outcome), head_only, range);
}

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // Equal lengths keep the index into `name` within bounds below.
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return std::nullopt;
}

}  // namespace qel::client::webserve
