// HTTPS requests through the shared client against one curl handle reused for every request,
// both against a loopback TLS stand-in whose self-signed certificate is made here. The CA file
// is the system bundle plus that certificate, so loading it costs what the real one costs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/http_client.hpp"

namespace {

struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;
};

SelfSigned make_certificate() {
  SelfSigned out;
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 86400);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(out.cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, out.cert, out.cert, nullptr, nullptr, 0);
  for (const char* ext : {"subjectAltName", "basicConstraints"}) {
    const char* value = std::string_view(ext) == "subjectAltName" ? "IP:127.0.0.1" : "CA:TRUE";
    X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, ext, value);
    X509_add_ext(out.cert, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(out.cert, out.key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, out.cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  out.pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Answers every request on a kept-open TLS connection with a small JSON body.
class TlsStandin {
 public:
  explicit TlsStandin(const SelfSigned& cert) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert.cert);
    SSL_CTX_use_PrivateKey(ctx_, cert.key);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~TlsStandin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.detach();  // they end with their connections
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[4096];
      for (;;) {
        size_t end;
        bool closed = false;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) {
            closed = true;
            break;
          }
          in.append(buf, static_cast<size_t>(n));
        }
        if (closed) break;
        in.erase(0, end + 4);
        static const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
            "{\"ok\":true}";
        if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
      }
    }
    SSL_free(ssl);
    ::close(c);
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_HttpsClientAgainstOneReusedHandle(benchmark::State& state) {
  const SelfSigned cert = make_certificate();
  TlsStandin standin(cert);
  const std::string dir =
      std::filesystem::temp_directory_path() / ("zorv_bench_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca_file = dir + "/ca.pem";
  auto bundle = zorv::read_file("/etc/ssl/certs/ca-certificates.crt", zorv::kRecordFileMaxBytes);
  (void)zorv::write_through_tmp(ca_file, bundle.value_or(std::string()) + cert.pem);

  auto client = zorv::HttpClient::create(zorv::HttpClientOptions{.ca_file = ca_file});
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  CURL* reused = curl_easy_init();
  constexpr int kRequests = 200;
  double client_s = 0, reused_s = 0, fresh_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      auto r = (*client)->perform(
          zorv::HttpRequest{.method = "GET", .url = zorv::OutboundUrl::as_set(standin.url())});
      if (!r || r->status != 200) state.SkipWithError(r ? "status" : r.error().c_str());
    }
    client_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      curl_easy_setopt(reused, CURLOPT_URL, standin.url().c_str());
      curl_easy_setopt(reused, CURLOPT_CAINFO, ca_file.c_str());
      curl_easy_setopt(reused, CURLOPT_WRITEFUNCTION, discard);
      if (curl_easy_perform(reused) != CURLE_OK) state.SkipWithError("reused handle failed");
    }
    reused_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // What every request cost before: a new handle, a new connection, the bundle read again.
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests / 10; ++i) {
      CURL* h = curl_easy_init();
      curl_easy_setopt(h, CURLOPT_URL, standin.url().c_str());
      curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
      if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("fresh handle failed");
      curl_easy_cleanup(h);
    }
    fresh_s += 10 * std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  curl_easy_cleanup(reused);
  const double n = kRequests * static_cast<double>(state.iterations());
  state.counters["client_ms_per_request"] = 1000 * client_s / n;
  state.counters["reused_handle_ms_per_request"] = 1000 * reused_s / n;
  state.counters["new_handle_ms_per_request"] = 1000 * fresh_s / n;
  state.counters["ratio_to_reused_handle"] = client_s / reused_s;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HttpsClientAgainstOneReusedHandle)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
