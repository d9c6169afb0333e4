/*
 * Performs blocking GET requests through libcurl, whose functions are looked up at run time. A
 * table of function pointers is filled once per process, and an error recorded there fails every
 * later request. get_streamed configures a handle and on_data passes the arriving pieces to the
 * caller's sink; get supplies a sink that collects them in memory up to a limit. An HTTP error
 * status is a result, not an error: a 404 comes back with its status and body.
 */
#include "client/http/http_client.hpp"

#include <dlfcn.h>

#include <curl/curl.h>

#include <mutex>

#include "proto/version.hpp"

namespace qel::client::http {

namespace {

// The pointers may be called only while error is empty; after a failed load some or all of them
// are null.
struct Curl {
  void* lib = nullptr;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  std::string error;
};

// F is deduced from the field, so the cast follows the field's declared signature. dlsym knows
// nothing of types, so that declaration has to match the library's function.
template <class F>
bool bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

// The outcome of the first call is final: a failed load is remembered and not tried again in this
// process. The library is never unloaded, so the pointers stay valid.
const Curl& curl() {
  static Curl c;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_NOW makes unresolved symbols fail here, where they can be reported, instead of at a
    // later call.
    c.lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!c.lib) {
      const char* e = ::dlerror();
      c.error = std::string("cannot load the HTTP client (libcurl.so.4): ") + (e ? e : "unknown error");
      return;
    }
    if (!bind(c.lib, "curl_global_init", c.global_init) || !bind(c.lib, "curl_easy_init", c.easy_init) ||
        !bind(c.lib, "curl_easy_setopt", c.easy_setopt) || !bind(c.lib, "curl_easy_perform", c.easy_perform) ||
        !bind(c.lib, "curl_easy_getinfo", c.easy_getinfo) || !bind(c.lib, "curl_easy_cleanup", c.easy_cleanup) ||
        !bind(c.lib, "curl_easy_strerror", c.easy_strerror)) {
      c.error = "the HTTP client (libcurl.so.4) lacks an entry point";
      return;
    }
    // libcurl wants its global setup before any handle exists; call_once also keeps two threads
    // from running it together.
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) c.error = "the HTTP client failed to initialise";
  });
  return c;
}

struct Sink {
  CURL* handle = nullptr;
  const Curl* c = nullptr;
  const BodySink* body = nullptr;
  bool stopped = false;
};

// libcurl takes any return value other than the length it passed as a failed write and ends the
// transfer.
std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  long status = 0;
  s->c->easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
  if (!(*s->body)(status, std::string_view(data, len))) {
    // Records that the receiver ended the transfer, which the result code alone cannot tell from
    // another write failure.
    s->stopped = true;
    return 0;  // aborts the transfer
  }
  return len;
}

}  // namespace

std::string user_agent() { return "qel/" + std::string(proto::program_version); }

qel::Result<long, HttpError> get_streamed(const std::string& url, const BodySink& body, const Limits& limits) {
  const Curl& c = curl();
  if (!c.error.empty()) return std::unexpected(HttpError{HttpError::Kind::Client, c.error});
  CURL* h = c.easy_init();
  if (!h) return std::unexpected(HttpError{HttpError::Kind::Client, "the HTTP client could not be created"});
  // libcurl keeps only the addresses of sink and errbuf, so both must live until the handle is
  // cleaned up.
  Sink sink{h, &c, &body};
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string agent = user_agent();
  // A redirect never leaves HTTPS once a request started on it.
  const bool tls = url.rfind("https://", 0) == 0;
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process and
  // its other threads.
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s);
  // Covers the whole transfer, connecting included, so a slow download ends here even while data
  // still arrives.
  c.easy_setopt(h, CURLOPT_TIMEOUT, limits.total_timeout_s);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = c.easy_perform(h);
  long status = 0;
  // Has to be read before the cleanup, which frees the handle.
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  c.easy_cleanup(h);
  // Tested before rc, because a stop by the sink also makes rc an error.
  if (sink.stopped) return std::unexpected(HttpError{HttpError::Kind::Transfer, std::string(kStoppedBySink)});
  if (rc != CURLE_OK)
    return std::unexpected(HttpError{HttpError::Kind::Transfer, errbuf[0] ? errbuf : c.easy_strerror(rc)});
  return status;
}

qel::Result<Response, HttpError> get(const std::string& url, const Limits& limits) {
  Response r;
  bool overflow = false;
  auto status = get_streamed(
      url,
      [&](long, std::string_view piece) {
        // Checked before appending, so the body never exceeds the limit. With max_body 10 and 8
        // bytes held, a piece of 2 is accepted and a piece of 3 stops the transfer.
        if (r.body.size() + piece.size() > limits.max_body) {
          overflow = true;
          return false;
        }
        r.body.append(piece);
        return true;
      },
      limits);
  // Comes before the status check, which would otherwise return only the general text for a
  // stopped transfer.
  if (overflow)
    return std::unexpected(
        HttpError{HttpError::Kind::Transfer, "response larger than " + std::to_string(limits.max_body) + " bytes"});
  if (!status) return std::unexpected(status.error());
  r.status = *status;
  return r;
}

// The phrase comes from this table, not from the server's reply; 418, for instance, gives "418
// <unknown status code>".
std::string status_text(long status) {
  const char* p = nullptr;
  switch (status) {
    case 200: p = "OK"; break;
    case 201: p = "Created"; break;
    case 204: p = "No Content"; break;
    case 301: p = "Moved Permanently"; break;
    case 302: p = "Found"; break;
    case 304: p = "Not Modified"; break;
    case 307: p = "Temporary Redirect"; break;
    case 308: p = "Permanent Redirect"; break;
    case 400: p = "Bad Request"; break;
    case 401: p = "Unauthorized"; break;
    case 403: p = "Forbidden"; break;
    case 404: p = "Not Found"; break;
    case 405: p = "Method Not Allowed"; break;
    case 408: p = "Request Timeout"; break;
    case 410: p = "Gone"; break;
    case 422: p = "Unprocessable Entity"; break;
    case 429: p = "Too Many Requests"; break;
    case 500: p = "Internal Server Error"; break;
    case 501: p = "Not Implemented"; break;
    case 502: p = "Bad Gateway"; break;
    case 503: p = "Service Unavailable"; break;
    case 504: p = "Gateway Timeout"; break;
    default: break;
  }
  return std::to_string(status) + " " + (p ? p : "<unknown status code>");
}

}  // namespace qel::client::http
