// Outbound HTTP over libcurl. One shared client is built at start-up and lent to every
// request; perform() is thread-safe. The client keeps idle easy handles for reuse, so the CA
// bundle is read once per handle and an open connection to a host serves the next request; DNS
// answers and TLS sessions are shared between the handles. A request that may change something
// (any method but GET and HEAD) always opens its own connection: libcurl sends a request again
// when a reused connection dies before any answer, and such a request is sent once only.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/version.hpp"

namespace zorv {

// An address a request may be sent to. Only rewrite_outbound_url (the sandbox rewrite) and the
// explicitly named as_set constructor make one, so no request skips the rewrite by accident.
class OutboundUrl {
 public:
  // For the two addresses used as they stand: the operator's webhook and the local sensor probe.
  static OutboundUrl as_set(std::string url) { return OutboundUrl(std::move(url)); }
  const std::string& text() const { return url_; }

 private:
  explicit OutboundUrl(std::string url) : url_(std::move(url)) {}
  std::string url_;
  friend OutboundUrl rewrite_outbound_url(std::string_view url);
};

// Defined with the sandbox switches (sim.cpp).
OutboundUrl rewrite_outbound_url(std::string_view url);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  OutboundUrl url;
  HttpHeaders headers;
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;          // none: the client's own
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: libcurl's own
  size_t max_body = 16 * 1024 * 1024;                        // larger bodies fail the request
  // A larger body is an answer all the same: its bytes are counted, not kept (body_cut).
  bool count_past_limit = false;
  bool follow_redirects = false;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names as sent by the server
  std::string body;
  // With count_past_limit: the body was larger than max_body, body is empty and body_length
  // holds its length (as announced when the server announced one, else as counted).
  bool body_cut = false;
  uint64_t body_length = 0;
  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpClientOptions {
  std::string ca_file;  // empty: the system's CA bundle
  // A request's time-out when it sets none; none: kDefaultTimeout (15 s). Tests that wait out a
  // late answer set it short.
  std::optional<std::chrono::milliseconds> timeout;
};

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{15000};

  // Fails only when libcurl cannot be initialised.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(
      HttpClientOptions options = {});

  // Blocking transfer. The error text names what failed (for example "connection refused").
  std::expected<HttpResponse, std::string> perform(const HttpRequest& request) const;
  // The same on the blocking pool.
  Task<std::expected<HttpResponse, std::string>> send(HttpRequest request) const;

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

 private:
  struct Pool;
  explicit HttpClient(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

using SharedHttpClient = std::shared_ptr<const HttpClient>;

// What kind of failure an error text of perform()/send() reports, for callers that map
// failures onto their own words. kBodyCutOff: the answer began but its body broke off (a
// shorter body than its announced length, or a connection closed mid-body), as against no
// answer at all.
enum class HttpFailure { kTimeout, kConnect, kRedirect, kBodyTooLarge, kBodyCutOff, kOther };
HttpFailure classify_http_error(std::string_view error_text);

// "404 Not Found": the status and its reason phrase from a fixed table (the number alone when
// the table has none).
std::string http_status_text(long status);
// A 2xx status.
inline bool http_success(long status) { return status >= 200 && status <= 299; }

// An error text of perform()/send() for that address with the address, host and port taken out,
// for messages that must not name where the request went.
std::string http_error_without_address(std::string_view error_text, const OutboundUrl& url);

// Percent-escapes everything but ASCII letters, digits, "-", "_" and "~", so the text stays one
// path segment whatever it holds (dots too: "." and ".." would move the path).
std::string percent_encode_segment(std::string_view text);
// Each "%" followed by two hex digits becomes that byte; anything else stays as it is.
std::string percent_decode(std::string_view text);

// The common GET: status 2xx required, body parsed as JSON.
Task<std::expected<Json, std::string>> http_get_json(const HttpClient& client, OutboundUrl url,
                                                     HttpHeaders headers = {});

}  // namespace zorv
