#include "support/webdriver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "support/scripted_server.hpp"

namespace zorv::test {

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kDriver = "/usr/bin/chromedriver";

// One HTTP/1.1 exchange with "Connection: close"; the body of the answer, or none.
std::optional<std::string> http(uint16_t port, const std::string& method, const std::string& path,
                                const std::string& body, std::chrono::milliseconds wait) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty())
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    const size_t head = out.find("\r\n\r\n");
    if (head != std::string::npos) {
      const size_t cl = out.find("Content-Length:");
      if (cl != std::string::npos && cl < head) {
        const size_t len = std::stoul(out.substr(cl + 15));
        if (out.size() >= head + 4 + len) break;
      }
    }
  }
  ::close(fd);
  const size_t head = out.find("\r\n\r\n");
  if (head == std::string::npos) return std::nullopt;
  return out.substr(head + 4);
}

}  // namespace

bool Browser::available() { return ::access(kChromium, X_OK) == 0 && ::access(kDriver, X_OK) == 0; }

Browser::Browser() {
  if (!available()) {
    error_ = "chromium or chromedriver is not installed";
    return;
  }
  char tmpl[] = "/tmp/zorv-chrome-XXXXXX";
  profile_ = ::mkdtemp(tmpl) ? tmpl : "";
  port_ = test::free_loopback_port();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string port_arg = "--port=" + std::to_string(port_);
    ::execl(kDriver, kDriver, port_arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 100; ++i) {
    if (auto s = http(port_, "GET", "/status", "", std::chrono::milliseconds(500))) {
      auto j = parse_json(*s);
      if (j && (*j)["value"].value("ready", false)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Json args =
      Json::array({"--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", "--disable-dev-shm-usage", "--user-data-dir=" + profile_});
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  Json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"browserName", "chrome"},
                   {"goog:chromeOptions", {{"binary", kChromium}, {"args", args}}},
                   {"goog:loggingPrefs", {{"browser", "ALL"}}}}}}}};
  Json answer = call("POST", "/session", caps);
  if (answer.is_object() && answer.contains("sessionId") && answer["sessionId"].is_string())
    session_ = answer["sessionId"].get<std::string>();
  else
    error_ = "no WebDriver session: " + write_json(answer);
}

Browser::~Browser() {
  if (!session_.empty()) call("DELETE", "/session/" + session_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!profile_.empty()) std::filesystem::remove_all(profile_, ec);
}

Json Browser::call(const std::string& method, const std::string& path, const Json& body) {
  const std::string text = body.is_null() ? std::string() : write_json(body);
  auto answer = http(port_, method, path, text, std::chrono::seconds(60));
  if (!answer) return nullptr;
  auto j = parse_json(*answer);
  if (!j) return nullptr;
  if (j->contains("sessionId")) return *j;
  return j->contains("value") ? (*j)["value"] : *j;
}

void Browser::go(const std::string& url) {
  call("POST", "/session/" + session_ + "/url", Json{{"url", url}});
}

std::string Browser::url() {
  Json v = call("GET", "/session/" + session_ + "/url");
  return v.is_string() ? v.get<std::string>() : std::string();
}

Json Browser::run(const std::string& script, const Json& args) {
  return call("POST", "/session/" + session_ + "/execute/sync",
              Json{{"script", script}, {"args", args}});
}

Json Browser::run_async(const std::string& script) {
  return call("POST", "/session/" + session_ + "/execute/async",
              Json{{"script", script}, {"args", Json::array()}});
}

bool Browser::wait_for(const std::string& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    Json v = run("try { return !!(" + condition + "); } catch (e) { return false; }");
    if (v.is_boolean() && v.get<bool>()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string Browser::window() {
  Json v = call("GET", "/session/" + session_ + "/window");
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string Browser::new_window() {
  Json v = call("POST", "/session/" + session_ + "/window/new", Json{{"type", "window"}});
  return v.is_object() && v.contains("handle") && v["handle"].is_string()
             ? v["handle"].get<std::string>()
             : std::string();
}

void Browser::switch_to(const std::string& handle) {
  call("POST", "/session/" + session_ + "/window", Json{{"handle", handle}});
}

std::vector<Json> Browser::console() {
  Json v = call("POST", "/session/" + session_ + "/se/log", Json{{"type", "browser"}});
  std::vector<Json> out;
  if (v.is_array())
    for (auto& e : v) out.push_back(e);
  return out;
}

void Browser::resize(int width, int height) {
  call("POST", "/session/" + session_ + "/window/rect", Json{{"width", width}, {"height", height}});
}

Json Browser::cdp(const std::string& cmd, const Json& params) {
  return call("POST", "/session/" + session_ + "/goog/cdp/execute",
              Json{{"cmd", cmd}, {"params", params}});
}

bool Browser::screenshot(const std::string& path) {
  // Chromium's own capture reaches past the window; plain WebDriver only takes the window.
  Json v = cdp("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}});
  std::string b64;
  if (v.is_object() && v.contains("data") && v["data"].is_string())
    b64 = v["data"].get<std::string>();
  else if (Json w = call("GET", "/session/" + session_ + "/screenshot"); w.is_string())
    b64 = w.get<std::string>();
  if (b64.empty()) return false;
  const auto png = base64_decode(b64);
  if (!png) return false;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  return write_through_tmp(path, *png).has_value();
}

}  // namespace zorv::test
