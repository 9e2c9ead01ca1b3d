// One dashboard answer as the router builds it and the connection task writes it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "pelkat/pelkat_limits.hpp"

namespace zorv {

struct DashboardReply {
  std::string status = "200 OK";
  std::string content_type;
  // The body: owned text, or a view of the program's constant data.
  std::string owned;
  std::optional<std::string_view> constant;
  std::string extra;  // header lines, each ending in CR LF
  std::optional<InFlightSlot> in_flight;
  bool pause = false;

  std::string_view body() const { return constant ? *constant : std::string_view(owned); }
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
