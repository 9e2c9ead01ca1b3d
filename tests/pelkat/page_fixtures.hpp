// Status snapshots for the main page's browser tests, taken from the texts the snapshot writer
// writes (the present tests hold the writer to them byte for byte): the view with every block
// filled, and the states a test cannot drive the writer into, each made from it by changing only
// the fields that state changes. The server under test filters each one per role as /api does.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace zorv::test {

struct Golden {
  const char* name;
  const char* text;
};
#include "present/snapshot_golden.inc"

inline Json written_snapshot(std::string_view name) {
  for (const Golden& g : kGolden)
    if (name == g.name) return Json::parse(g.text);
  return nullptr;
}

// Every market on and the rig agent silent for five minutes: the page opens at its time.
inline const Json& written_page_snapshot() {
  static const Json s = written_snapshot("everything");
  return s;
}
inline int64_t written_at() { return written_page_snapshot()["ts"].get<int64_t>(); }

// The engine stopped writing: the last snapshot is older than the page's clock.
inline Json stale_snapshot(Json s, int64_t now) {
  s["ts"] = now - 50;
  return s;
}
inline Json killed_snapshot(Json s, std::string reason) {
  s["safety"]["kill"] = std::move(reason);
  return s;
}
// The audit block the writer writes for a broken chain.
inline Json audit_broken_snapshot(Json s) {
  s["pnl"]["audit"] = written_snapshot("broken chain")["pnl"]["audit"];
  return s;
}

// This build's writer fills no update slot; one that checks names the version it found.
inline Json update_offered_snapshot(Json s, int64_t now) {
  s["update"] = "1.10.3";
  s["update_checked"] = now - 3600;
  return s;
}

}  // namespace zorv::test
