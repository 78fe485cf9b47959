/*
 * Performs one blocking HTTP GET or POST through libcurl and supplies the URL, proxy and address
 * helpers around it. http_request keeps the state of a transfer in an Exchange on its stack, and
 * the curl callbacks get a pointer to it. While curl runs, on_open_socket may refuse an address,
 * on_header gathers status and fields, on_body limits and then stores or streams the bytes, and
 * on_progress applies the time limits. A callback ends the transfer through its return value and
 * leaves the reason in the Exchange, from which http_request builds the response or the failure.
 */
#include "http_client/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace torvex {
namespace {

void global_init() {
  // Concurrent first requests wait here until one of them has initialised libcurl; later calls
  // pass straight through.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// State of one transfer, shared by the callbacks and http_request. It borrows the options and the
// curl handle, so both must outlive it. The callbacks run inside curl_easy_perform on the calling
// thread, so no lock is needed.
struct Exchange {
  const HttpGetOptions* options = nullptr;
  CURL* handle = nullptr;
  std::vector<std::uint8_t> body;
  std::uint64_t body_bytes = 0;
  bool over_limit = false;
  long block_status = 0;       // status of the header block being read
  bool body_began = false;     // a 2xx header block ended
  bool head_done = false;      // a header block of a final answer ended
  bool head_reported = false;  // on_head was called
  bool stopped = false;        // a streaming callback asked to stop
  std::vector<std::pair<std::string, std::string>> fields;  // of the latest header block
  std::optional<Error> refusal;  // the connect check's error
  std::optional<Error> timed_out;  // a head or read limit passed
  Clock::time_point started = Clock::now();
  // Starts at creation rather than at the first byte, so the read limit also covers name lookup,
  // connecting and waiting for the answer.
  Clock::time_point last_bytes = Clock::now();
};

// Calls on_head once, with the status of the answer whose body is read.
bool report_head(Exchange* x) {
  // Called from on_body for the first body bytes and again by http_request at the end, so that an
  // answer without a body is reported too; this flag keeps on_head to one call.
  if (x->head_reported) return true;
  x->head_reported = true;
  if (!x->options->on_head) return true;
  long status = 0;
  curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &status);
  if (!x->options->on_head(status, x->fields)) {
    x->stopped = true;
    return false;
  }
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  x->body_began = true;
  x->head_done = true;
  x->last_bytes = Clock::now();
  // The head is reported before any body byte is counted or delivered, so a streaming caller knows
  // the status first. Returning 0 for a non-empty piece makes curl abort with a write error.
  if (!report_head(x)) return 0;
  // Compares with the room left instead of adding, so nothing can overflow, and min keeps the
  // subtraction from wrapping. With a limit of 100 and 90 bytes taken, 10 more fit exactly and 11
  // are refused. A refused piece is dropped whole.
  if (n > x->options->body_limit - std::min<std::uint64_t>(x->body_bytes, x->options->body_limit)) {
    x->over_limit = true;
    return 0;
  }
  x->body_bytes += n;
  // With a streaming callback the bytes go to it alone and x->body stays empty; body_bytes still
  // counts them, so the limit holds in both modes.
  if (x->options->on_body) {
    if (!x->options->on_body(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n))) {
      x->stopped = true;
      return 0;
    }
    return n;
  }
  x->body.insert(x->body.end(), data, data + n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  x->last_bytes = Clock::now();
  std::string_view line(data, n);
  // A status line opens a new header block. curl delivers the blocks of interim answers, redirects
  // and the final answer in turn, so clearing here leaves the fields of the latest block alone.
  if (line.starts_with("HTTP/")) {
    const std::size_t sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 204 No Content" gives 204.
    // Without a space the status is 0, which counts as neither final nor successful.
    x->block_status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    x->fields.clear();
  } else if (line == "\r\n" || line == "\n") {
    // The empty line ends the block. A 1xx block sets neither flag, so the head limit keeps
    // running after a "100 Continue".
    if (x->block_status >= 200 && x->block_status < 300) x->body_began = true;
    if (x->block_status >= 200) x->head_done = true;
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    x->fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

// The head and read limits, checked while curl waits.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  const auto now = Clock::now();
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // Counts from the start of the request and no longer applies once head_done is set. A limit of 0
  // is skipped. curl may call this only about once a second while idle, so a limit can be noticed
  // a little late.
  if (x->options->head_timeout_ms && !x->head_done && ms(now - x->started) >= x->options->head_timeout_ms) {
    x->timed_out = Error(fmt::format("no answer within {} ms", x->options->head_timeout_ms), ErrorKind::Io);
    return 1;
  }
  if (x->options->read_timeout_ms && ms(now - x->last_bytes) >= x->options->read_timeout_ms) {
    x->timed_out = Error(fmt::format("no data for {} ms", x->options->read_timeout_ms), ErrorKind::Io);
    // A non-zero return makes curl abort the transfer; http_request then finds the message in
    // timed_out.
    return 1;
  }
  return 0;
}

// Copies the address in network byte order, IPv4 into the first 4 bytes and IPv6 into all 16. The
// port is not kept, and other families give nothing.
std::optional<IpAddress> from_sockaddr(const sockaddr* sa) {
  IpAddress a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.v6 = true;
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* x = static_cast<Exchange*>(user);
  // The check sees the very address curl is about to connect to, so it also covers redirect
  // targets and a name that now resolves differently than before. With a proxy it is skipped,
  // since the address would then be the proxy's and not the target's.
  if (purpose == CURLSOCKTYPE_IPCXN && x->options->connect_check && !x->options->proxy) {
    char* url = nullptr;
    curl_easy_getinfo(x->handle, CURLINFO_EFFECTIVE_URL, &url);
    const std::string authority = url_authority(url ? url : "");
    // An address that cannot be converted is refused rather than let through unchecked.
    std::optional<IpAddress> a = from_sockaddr(&address->addr);
    Result<void> ok = a ? x->options->connect_check(authority, *a)
                        : Result<void>(fail("{}: an address of an unknown family", authority));
    if (!ok) {
      x->refusal = std::move(ok).error();
      // Tells curl that no socket could be made, so this connection attempt fails; the caller gets
      // the stored refusal in place of curl's own message.
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype, address->protocol);
}

// curl does not copy the two lists, so they must live until the transfer is over. The destructor
// therefore releases the handle before the lists it points to.
struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* pins = nullptr;
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    if (h) curl_easy_cleanup(h);
    curl_slist_free_all(pins);
    curl_slist_free_all(headers);
  }
};

bool host_in_no_proxy(std::string_view host, std::string_view list) {
  std::size_t at = 0;
  // Without a further comma the item runs to the end and at becomes size + 1, which ends the loop.
  // Empty items match nothing.
  while (at <= list.size()) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(at, comma - at);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*") return true;
    // Dropping the dot makes ".corp" match "corp" itself as well as hosts below it.
    if (!item.empty() && item.front() == '.') item.remove_prefix(1);
    if (!item.empty()) {
      if (host.size() == item.size() && strncasecmp(host.data(), item.data(), item.size()) == 0) return true;
      // A suffix counts only right after a dot: for the item "example.com", "api.example.com"
      // matches but "badexample.com" does not.
      if (host.size() > item.size() && host[host.size() - item.size() - 1] == '.' &&
          strncasecmp(host.data() + host.size() - item.size(), item.data(), item.size()) == 0)
        return true;
    }
    at = comma + 1;
  }
  return false;
}

}  // namespace

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view need not be. Brackets are not
  // accepted, so an IPv6 host from a URL has to go through url_host first.
  std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

std::string format_ip(const IpAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  return buf;
}

Result<std::vector<IpAddress>> resolve_host(const std::string& host) {
  // A literal address comes back without any lookup.
  if (auto lit = parse_ip_literal(host)) return std::vector<IpAddress>{*lit};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing an address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), "0", &hints, &list);
  // EAI_SYSTEM only says that the cause is in errno; for other codes gai_strerror has the text.
  if (rc != 0) return fail(Error(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc), ErrorKind::Io));
  std::vector<IpAddress> out;
  for (addrinfo* it = list; it; it = it->ai_next)
    if (auto a = from_sockaddr(it->ai_addr)) out.push_back(*a);
  freeaddrinfo(list);
  return out;
}

std::string url_authority(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

std::string url_host(std::string_view url) {
  const std::string authority = url_authority(url);
  std::string_view a = authority;
  if (a.starts_with('[')) {
    a.remove_prefix(1);
    return std::string(a.substr(0, a.find(']')));
  }
  const std::size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return std::string(a);
  std::string_view port = a.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  // Only a valid port is cut off: "h:80" gives "h", while "h:99999" stays whole. The length and
  // digit tests come before stoul, which therefore cannot throw.
  if (port.empty() || port.size() > 6 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) > 65535)
    return std::string(a);
  return std::string(a.substr(0, colon));
}

std::optional<std::string> proxy_for_url_with(std::string_view url,
                                              const std::function<std::optional<std::string>(const char*)>& env) {
  // The lower-case name wins, and a variable set to empty text counts as unset, so the search goes
  // on to the next name.
  auto get = [&](const char* lower, const char* upper) -> std::optional<std::string> {
    for (const char* name : {lower, upper})
      if (auto v = env(name); v && !v->empty()) return v;
    return std::nullopt;
  };
  std::optional<std::string> proxy = url.starts_with("https://") ? get("https_proxy", "HTTPS_PROXY")
                                                                  : get("http_proxy", "HTTP_PROXY");
  // The variable for the scheme takes precedence, and all_proxy only fills in when it is missing.
  // no_proxy is looked up last and can only take a proxy away.
  if (!proxy) proxy = get("all_proxy", "ALL_PROXY");
  if (!proxy) return std::nullopt;
  if (auto no = get("no_proxy", "NO_PROXY"); no && host_in_no_proxy(url_host(url), *no)) return std::nullopt;
  return proxy;
}

std::optional<std::string> proxy_for_url(std::string_view url) {
  return proxy_for_url_with(url, [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

std::optional<std::string_view> http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return std::nullopt;
  }
}

const std::string* http_field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  // The first field with that name wins, whatever its case. The pointer refers into fields and is
  // valid only while that vector is unchanged.
  for (const auto& [key, value] : fields)
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return &value;
  return nullptr;
}

std::expected<HttpResponse, HttpFailure> http_get(const std::string& url, const HttpGetOptions& options) {
  return http_request(url, options);
}

std::expected<HttpResponse, HttpFailure> http_request(const std::string& url, const HttpGetOptions& options) {
  global_init();
  EasyHandle e;
  if (!e.h) return std::unexpected(HttpFailure{false, Error("could not create an HTTP client")});
  Exchange x;
  x.options = &options;
  x.handle = e.h;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = e.h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its time-outs, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options.redirect_protocols.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout_ms));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout_ms));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  curl_easy_setopt(h, CURLOPT_FAILONERROR, options.fail_on_status ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
    // Clears curl's default certificate directory, which would otherwise be consulted besides the
    // given file.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (options.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent->c_str());
  if (options.method == "POST") {
    const std::string& body = options.post_body ? *options.post_body : std::string();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // curl copies the body because this local string is gone after the block. The size must be set
    // before the copy, or curl would stop at the first zero byte.
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  if (options.head_timeout_ms || options.read_timeout_ms) {
    // curl does not call the progress function unless this is turned off, and both time limits
    // depend on it.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  }
  // The proxy is the caller's choice alone: the environment is not read here.
  curl_easy_setopt(h, CURLOPT_PROXY, options.proxy ? options.proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);
  for (const auto& pin : options.resolve_pins) e.pins = curl_slist_append(e.pins, pin.c_str());
  if (e.pins) curl_easy_setopt(h, CURLOPT_RESOLVE, e.pins);
  for (const auto& header : options.headers) e.headers = curl_slist_append(e.headers, header.c_str());
  // A POST body goes at once, without waiting for "100 Continue".
  if (options.method == "POST") e.headers = curl_slist_append(e.headers, "Expect:");
  if (e.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);

  const CURLcode rc = curl_easy_perform(h);
  // A stop asked for by a callback reaches curl as a write error, yet it is the caller's own wish,
  // so it gives a response with what has arrived so far. It is tested before the failures for that
  // reason.
  if (rc != CURLE_OK && x.stopped) {
    HttpResponse r;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    r.fields = std::move(x.fields);
    r.body = std::move(x.body);
    r.stopped = true;
    return r;
  }
  if (rc != CURLE_OK) {
    // The reasons recorded by the callbacks come before curl's message, which would only say that
    // the transfer was aborted or could not connect.
    if (x.refusal) return std::unexpected(HttpFailure{false, std::move(*x.refusal)});
    if (x.timed_out) return std::unexpected(HttpFailure{x.body_began, std::move(*x.timed_out)});
    if (x.over_limit)
      return std::unexpected(HttpFailure{true, Error(fmt::format("the body is larger than {} bytes", options.body_limit))});
    std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    // With fail_on_status, an error status is never reported as a body that had begun.
    return std::unexpected(HttpFailure{x.body_began && rc != CURLE_HTTP_RETURNED_ERROR, Error(std::move(message), ErrorKind::Io)});
  }
  HttpResponse r;
  // If body bytes came, on_head has already run and this does nothing; after an empty answer such
  // as a 204 it runs here. It must come before the fields are moved out, as on_head receives them.
  if (!report_head(&x)) r.stopped = true;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  r.fields = std::move(x.fields);
  r.body = std::move(x.body);
  return r;
}

}  // namespace torvex
