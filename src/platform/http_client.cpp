/*
 * Runs HTTP requests through libcurl and turns every failure into an error sentence that shows the
 * URL without user info, query or fragment. A request enters through send, which hands the
 * blocking perform to run_blocking; perform checks the request, borrows a handle from the Pool,
 * lets on_body and on_header fill a Transfer on its stack, and gives the handle back on return.
 * Calls share the pool's idle handles, DNS entries and TLS sessions, each guarded by mutexes. The
 * error sentences are also an interface: classify_http_error and http_error_without_address search
 * them for fixed wording, so changing a text in perform can change what those two return.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/text.hpp"

namespace zorv {

namespace {

// The result is a view into the caller's memory, so it must be copied before that buffer goes
// away. CR and LF are cut only at the end, where libcurl hands over header lines with their line
// ending still attached.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds ASCII upper case onto lower case: 'A' (0x41) becomes 0x61. Bytes from
  // 0x80 up keep their high bit, land above 'z' and are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return is_token_char((unsigned char)c); });
}

// A CR or LF would end the header early and let the rest of the value pass as a further header; a
// NUL would cut the line short, since curl_slist_append takes a C string. Other control characters
// are let through.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The part of a header name fit for an error text: an invalid name may run on into its value
// ("X-Key: secret"), so only the leading token characters are shown.
std::string printable_name(std::string_view name) {
  size_t n = 0;
  while (n < name.size() && n < 64 && is_token_char((unsigned char)name[n])) ++n;
  return std::string(name.substr(0, n));
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// scheme://host[:port]/path of a URL: user info, query and fragment may hold keys, so error
// texts leave them out.
struct UrlParts {
  std::string host;
  std::string display;
};

// None when libcurl cannot parse the URL or it has no host. With flags 0 nothing is guessed, so a
// text without a scheme fails. For host h, port 8443, path /v1 and query k=1 the display ends in
// "h:8443/v1"; a port appears only when the URL spells it out.
std::optional<UrlParts> url_parts(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    // curl_url_get allocates the text, so it is copied and then released with curl_free.
    std::string s(text);
    curl_free(text);
    return s;
  };
  UrlParts parts;
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!host) return std::nullopt;
  parts.host = *host;
  parts.display = scheme.value_or("http") + "://" + *host;
  if (auto port = part(CURLUPART_PORT)) parts.display += ":" + *port;
  parts.display += part(CURLUPART_PATH).value_or("/");
  return parts;
}

// State of one request, reached by both callbacks through their user pointer. It must outlive
// curl_easy_perform. max_body bounds the bytes kept, while response.body_length counts all bytes
// delivered, including those dropped after the body was cut.
struct Transfer {
  HttpResponse response;
  size_t max_body = 0;
  bool count_past_limit = false;
  bool body_too_large = false;
};

// libcurl treats a return value other than n as a failure, so dropped bytes are still reported as
// taken. A body of exactly max_body bytes is accepted: with a limit of 10 and 8 bytes held, a
// chunk of 2 fits and a chunk of 4 does not. Past the limit, count_past_limit decides between
// counting on without a body and aborting.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->response.body_length += n;
  if (t->response.body_cut) return n;
  if (t->response.body.size() + n > t->max_body) {
    if (t->count_past_limit) {
      t->response.body_cut = true;
      // Swapping with an empty string frees the memory at once; clear() would usually keep the
      // capacity for the rest of the transfer.
      std::string().swap(t->response.body);
      return n;
    }
    t->body_too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, n);
  return n;
}

// Called once per header line. Lines without a colon, such as the blank line that ends the
// headers, are skipped but still reported as consumed, or libcurl would abort. Repeated names are
// kept as separate entries in order of arrival.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue or a followed redirect) starts a new header set.
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto name = trim(line.substr(0, colon));
  if (name.empty()) return n;
  t->response.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  return n;
}

// curl_global_init runs once per process, before the first handle exists. Its result is kept so
// that later create calls report the same failure instead of going on without an initialised
// library.
std::once_flag g_init_once;
CURLcode g_init_result = CURLE_OK;

// More idle handles than requests ever run at once would only hold connections open.
constexpr size_t kMaxIdleHandles = 8;

}  // namespace

// What the requests of one client have in common. ca_file and timeout are set in create and only
// read afterwards; mutex guards idle, and locks guards the data inside share. A null share is
// tolerated: requests then run without shared DNS entries and TLS sessions.
struct HttpClient::Pool {
  std::string ca_file;
  std::chrono::milliseconds timeout = HttpClient::kDefaultTimeout;
  std::mutex mutex;
  std::vector<CURL*> idle;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    // The lock callbacks receive this address, so a Pool must stay at one place in memory; create
    // builds it on the heap and moves only the pointer.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Connections stay with their handle: libcurl does not allow a shared connection cache
    // between threads.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    // Handles go first: curl_easy_reset leaves a handle attached to its share, and
    // curl_share_cleanup refuses to free a share that is still in use.
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  // One mutex per kind of data, so DNS lookups do not wait for TLS session access. The requested
  // access mode is ignored, which means readers exclude each other too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  // Hands out the handle returned last, whose connections have idled the shortest. The caller owns
  // it alone until give. Null when libcurl cannot create a new one, which perform checks.
  CURL* take() {
    {
      std::lock_guard guard(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // Back to the pool with every option cleared (no pointer into a finished request stays
  // behind); its open connections, DNS entries and CA store stay with it.
  void give(CURL* h) {
    // Done outside the mutex, since nobody else can see the handle until it is pushed. The same
    // goes for the cleanup below, which may have to close connections. With 8 handles idle, a
    // ninth is destroyed.
    curl_easy_reset(h);
    {
      std::lock_guard guard(mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
// Defined here because destroying pool_ needs the complete Pool type.
HttpClient::~HttpClient() = default;

// Names compare without regard to ASCII case, and the first match wins when a header was sent more
// than once. The value is returned as a copy.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (ascii_iequals(key, name)) return value;
  return std::nullopt;
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    HttpClientOptions options) {
  std::call_once(g_init_once, [] { g_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_init_result != CURLE_OK)
    return std::unexpected(
        fmt::format("the HTTP client could not start: {}", curl_easy_strerror(g_init_result)));
  auto pool = std::make_unique<Pool>();
  pool->ca_file = std::move(options.ca_file);
  pool->timeout = options.timeout.value_or(kDefaultTimeout);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(pool)));
}

// Blocks the calling thread until the transfer ends. The request is validated before a handle is
// taken, so a bad one never reaches the network. An HTTP error status is not a failure here: a 404
// comes back as a normal response, and the error side is kept for requests that could not be made
// or finished.
std::expected<HttpResponse, std::string> HttpClient::perform(const HttpRequest& request) const {
  const std::string& url = request.url.text();
  auto parts = url_parts(url);
  if (!parts) return std::unexpected(std::string("the request address is not a valid URL"));
  const std::string where = fmt::format("{} {}", request.method, parts->display);

  // The method is written into the request line, so it has to pass the same token test as a header
  // name. This error uses the display address and printable_name rather than where, which holds
  // the unchecked method.
  if (request.method.empty() || !valid_header_name(request.method))
    return std::unexpected(fmt::format("invalid request method \"{}\" for {}",
                                       printable_name(request.method), parts->display));

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name))
      return std::unexpected(
          fmt::format("invalid header name beginning \"{}\" in {}", printable_name(name), where));
    if (!valid_header_value(value))
      return std::unexpected(fmt::format(
          "invalid header \"{}\" in {}: its value holds a line break or NUL", name, where));
    if (ascii_iequals(name, "Expect")) has_expect = true;
    // "Name:" would make curl drop the header; "Name;" sends it with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl_slist_append returns the head of the list, usually the one header_list already owns.
    // Hence release before reset: a plain reset(next) would free the list just extended. On null
    // the old list is untouched and still owned, so the early return frees it.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) return std::unexpected(fmt::format("out of memory building {}", where));
    header_list.release();
    header_list.reset(next);
  }
  if (!has_expect) {
    // No "Expect: 100-continue" round trip for larger bodies.
    curl_slist* next = curl_slist_append(header_list.get(), "Expect:");
    if (!next) return std::unexpected(fmt::format("out of memory building {}", where));
    header_list.release();
    header_list.reset(next);
  }

  // Returns the handle on every way out of perform. It is declared after header_list and so is
  // destroyed before it: the handle is reset while the list it points to still exists.
  struct Lent {
    Pool* pool;
    CURL* h;
    ~Lent() {
      if (h) pool->give(h);
    }
  } handle{pool_.get(), pool_->take()};
  if (!handle.h) return std::unexpected(fmt::format("the HTTP client could not start {}", where));
  CURL* h = handle.h;

  Transfer transfer;
  transfer.max_body = request.max_body;
  transfer.count_past_limit = request.count_past_limit;
  // Starts out empty because libcurl does not fill it for every error; an empty detail is then
  // left out of the text.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  auto timeout = request.timeout.value_or(pool_->timeout);
  const std::string user_agent(kUserAgent);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (pool_->share) curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
  if (!pool_->ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, pool_->ca_file.c_str());
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process while
  // requests run on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is held to the same two schemes as the first address, so an answer cannot lead to a
  // file or another protocol.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  // Neither configured nor environment proxies.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // libcurl reads 0 as no time limit, so zero and negative values become 1 ms. The connect timeout
  // below gets the same floor, where 0 would select libcurl's default.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
  if (request.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, request.connect_timeout->count())));
  // Without following, a 3xx answer is returned like any other response. With it, the eleventh
  // redirect fails as CURLE_TOO_MANY_REDIRECTS, which classify_http_error reports as kRedirect.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (request.follow_redirects) curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Lets libcurl refuse an answer by its announced length before the body is read. on_body applies
  // the same limit to answers that announce none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  const std::string& method = request.method;
  // Sent once: a dead reused connection would make libcurl send it a second time.
  if (method != "GET" && method != "HEAD") curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Methods compare case-sensitively. A GET with a body takes the last branch, where the POST
  // options carry the body and CUSTOMREQUEST puts GET back as the method. A DELETE without a body
  // sets only its name.
  if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      // The explicit size lets a body contain NUL bytes and lets an empty POST send a length of 0.
      // libcurl does not copy POSTFIELDS data, so request.body must stay unchanged until the
      // transfer is over.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // For callers that only want the size, a refused length is turned into a success. With a limit
  // of 1000 and "Content-Length: 5000" the result has body_length 5000, body_cut set and an empty
  // body. A length that does not parse leaves the count of bytes received.
  if (transfer.count_past_limit && rc == CURLE_FILESIZE_EXCEEDED) {
    // Refused on its announced length (or, with newer libcurl, on the bytes so far).
    uint64_t announced = 0;
    if (auto length = transfer.response.header("Content-Length"))
      if (std::from_chars(length->data(), length->data() + length->size(), announced).ec ==
          std::errc())
        transfer.response.body_length = std::max(transfer.response.body_length, announced);
    transfer.response.body_cut = true;
    std::string().swap(transfer.response.body);
    rc = CURLE_OK;
  }
  // Tested before the general error branch, because an abort from on_body arrives as
  // CURLE_WRITE_ERROR and would otherwise be reported as a write failure.
  if (transfer.body_too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(fmt::format("the answer to {} is larger than the limit of {} bytes",
                                       where, request.max_body));
  if (rc != CURLE_OK) {
    std::string text = fmt::format("{} failed: {}", where, curl_easy_strerror(rc));
    std::string_view detail = trim(error_buffer);
    // The detail never names header values, but make sure before it goes into a log.
    bool clean = !detail.empty() && detail != curl_easy_strerror(rc);
    // The detail is dropped when it quotes a header value or, below, the URL from its "?" on.
    // Values under 3 characters are not looked for, as they would match ordinary words by chance.
    for (const auto& [name, value] : request.headers)
      if (value.size() >= 3 && detail.find(value) != std::string_view::npos) clean = false;
    if (clean && url.find('?') != std::string::npos &&
        detail.find(url.substr(url.find('?'))) != std::string_view::npos)
      clean = false;
    if (clean)
      text += fmt::format(" ({})", detail);
    else if (rc == CURLE_OPERATION_TIMEDOUT)
      text += fmt::format(" after {} ms", timeout.count());
    return std::unexpected(std::move(text));
  }
  long status = 0;
  // The status is kept in the handle, so it has to be read before Lent gives the handle back.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  return std::move(transfer.response);
}

namespace {

// A fixed table: the server's own status line is never shown.
constexpr std::pair<long, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {422, "Unprocessable Entity"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
    {511, "Network Authentication Required"},
};

}  // namespace

// A known code gets its phrase, as in "404 Not Found"; a code outside the table, such as 299, is
// shown as the bare number.
std::string http_status_text(long status) {
  for (const auto& [code, reason] : kReasonPhrases)
    if (code == status) return fmt::format("{} {}", status, reason);
  return fmt::format("{}", status);
}

// Rewords an error of perform for places where the address must not appear. "GET {address} failed:
// Timeout was reached ({detail})" becomes "Timeout was reached" when the detail names the host or
// a port; otherwise the detail stays. An address that does not parse leaves the text unchanged.
std::string http_error_without_address(std::string_view error_text, const OutboundUrl& url) {
  std::string text(error_text);
  auto parts = url_parts(url.text());
  if (!parts) return text;
  // "{method} {address} failed: {what} ({detail})" keeps what failed.
  if (size_t at = text.find(parts->display + " failed: "); at != std::string::npos)
    text.erase(0, at + parts->display.size() + 9);
  for (size_t at; (at = text.find(parts->display)) != std::string::npos;)
    text.replace(at, parts->display.size(), "the request");
  // libcurl's detail names the host (or its address) and port.
  if (text.find(parts->host) != std::string::npos || text.find(" port ") != std::string::npos)
    if (size_t open = text.find(" ("); open != std::string::npos) text.erase(open);
  for (size_t at; (at = text.find(parts->host)) != std::string::npos;)
    text.replace(at, parts->host.size(), "the server");
  return text;
}

// Works on text alone, so it also fits an error with words added around it. The first match
// decides. The "larger than the limit of" test depends on the wording in perform, and an error
// such as "HTTP 404 from ..." falls through to kOther.
HttpFailure classify_http_error(std::string_view error_text) {
  // The texts are curl_easy_strerror's and ours above, so the tests are on those.
  auto has = [&](CURLcode code) {
    return error_text.find(curl_easy_strerror(code)) != error_text.npos;
  };
  if (has(CURLE_OPERATION_TIMEDOUT)) return HttpFailure::kTimeout;
  if (has(CURLE_COULDNT_CONNECT) || has(CURLE_COULDNT_RESOLVE_HOST)) return HttpFailure::kConnect;
  if (has(CURLE_TOO_MANY_REDIRECTS)) return HttpFailure::kRedirect;
  if (has(CURLE_PARTIAL_FILE)) return HttpFailure::kBodyCutOff;
  if (error_text.find("larger than the limit of") != error_text.npos)
    return HttpFailure::kBodyTooLarge;
  return HttpFailure::kOther;
}

Task<std::expected<HttpResponse, std::string>> HttpClient::send(HttpRequest request) const {
  // Only pointers are captured: g++ 12 destroys the closure run_blocking builds around this
  // one twice, which is harmless for trivially destructible captures. request lives in this
  // coroutine's frame until the transfer is done.
  const HttpRequest* pending = &request;
  // The worker uses this client through a bare pointer, so the caller must keep the client alive
  // until the task has finished.
  auto result = co_await run_blocking([this, pending]() { return perform(*pending); });
  co_return result;
}

// Succeeds only for a 2xx status with a body that parses. Transport errors pass through as perform
// worded them. client is held by reference and must outlive the task.
Task<std::expected<Json, std::string>> http_get_json(const HttpClient& client, OutboundUrl url,
                                                     HttpHeaders headers) {
  auto parts = url_parts(url.text());
  // Taken before url is moved into the request. An address that does not parse is not rejected
  // here; perform does that.
  std::string shown = parts ? parts->display : std::string("the request address");
  HttpRequest request{.method = "GET", .url = std::move(url), .headers = std::move(headers)};
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(fmt::format("HTTP {} from {}", response->status, shown));
  auto json = parse_json(response->body);
  if (!json) co_return std::unexpected(fmt::format("the answer from {} is not JSON", shown));
  co_return std::move(*json);
}

// Works byte by byte, so a two-byte UTF-8 letter becomes two escapes, such as "%C3%A9". The slash
// is escaped, which keeps the text within one path segment, and so is the dot: "a.b/c" gives
// "a%2Eb%2Fc". A "%" becomes "%25", so encoding twice changes the text again.
std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Makes a single pass and never fails: "%2541" gives "%41", and malformed escapes stay as they
// are. "+" is not turned into a space. The result may contain "/" or NUL, so checks on it belong
// after decoding.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "a%2" the "%" is at 1 and 1 + 2 is not below 3, so
    // it is kept literally.
    const int high = text[i] == '%' && i + 2 < text.size() ? hex(text[i + 1]) : -1;
    const int low = high >= 0 ? hex(text[i + 2]) : -1;
    // A bad first digit also leaves low at -1, so one test covers both. Only the "%" is copied
    // then, and the characters after it are looked at afresh.
    if (low < 0) {
      out.push_back(text[i]);
      continue;
    }
    // "%4A" gives 4 * 16 + 10 = 74, the letter J. The loop's own step moves past the "%", hence 2
    // more for the digits.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace zorv
