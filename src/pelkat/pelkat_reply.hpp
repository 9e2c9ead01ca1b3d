// One dashboard answer as the router builds it and the connection task writes it.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pelkat/pelkat_limits.hpp"

namespace zorv {

struct DashboardReply {
  std::string status = "200 OK";
  std::string content_type;
  // The body: owned text, a view of the program's constant data, or a text shared with the
  // snapshot cell (never changed once published).
  std::string owned;
  std::optional<std::string_view> constant;
  std::shared_ptr<const std::string> shared;
  std::string extra;  // header lines, each ending in CR LF
  std::optional<InFlightSlot> in_flight;
  bool pause = false;

  std::string_view body() const {
    if (constant) return *constant;
    if (shared) return *shared;
    return owned;
  }
};

inline DashboardReply text_reply(std::string status, std::string content_type, std::string body,
                                 std::string extra = {}) {
  DashboardReply r;
  r.status = std::move(status);
  r.content_type = std::move(content_type);
  r.owned = std::move(body);
  r.extra = std::move(extra);
  return r;
}

inline DashboardReply shared_reply(std::string status, std::string content_type,
                                   std::shared_ptr<const std::string> body) {
  DashboardReply r;
  r.status = std::move(status);
  r.content_type = std::move(content_type);
  r.shared = std::move(body);
  return r;
}

inline DashboardReply constant_reply(std::string status, std::string content_type,
                                     std::string_view body, std::string extra = {}) {
  DashboardReply r;
  r.status = std::move(status);
  r.content_type = std::move(content_type);
  r.constant = body;
  r.extra = std::move(extra);
  return r;
}

}  // namespace zorv
