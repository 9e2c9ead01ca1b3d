// The role filter of the status snapshot.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>

#include "pelkat/pelkat_roles.hpp"
#include "pelkat_server_fixture.hpp"

namespace zorv {
namespace {

using R = DashboardRole;

TEST(RoleTable, CountsAndShape) {
  const auto rows = role_path_table();
  ASSERT_EQ(rows.size(), 277u);
  size_t both = 0, finance = 0, neither = 0, replaced = 0;
  std::set<std::string_view> paths;
  for (const auto& row : rows) {
    EXPECT_NE(row.mask, 1) << row.path << " is visible to rigs alone";
    EXPECT_LE(row.mask, 3) << row.path;
    if (row.mask == 3) ++both;
    if (row.mask == 2) ++finance;
    if (row.mask == 0) ++neither;
    if (row.replacement) {
      ++replaced;
      EXPECT_EQ(row.path, "safety.kill");
      EXPECT_STREQ(row.replacement, "tripped");
    }
    EXPECT_TRUE(paths.insert(row.path).second) << row.path << " twice";
  }
  // The support address is no secret: every role may write to it.
  EXPECT_EQ(both, 48u);
  EXPECT_EQ(finance, 89u);
  EXPECT_EQ(neither, 140u);
  EXPECT_EQ(replaced, 1u);
  // Every row names a leaf: no path continues another path with "." or "[".
  for (const auto& a : rows)
    for (const auto& b : rows) {
      if (&a == &b || b.path.size() <= a.path.size() || !b.path.starts_with(a.path)) continue;
      const char next = b.path[a.path.size()];
      EXPECT_TRUE(next != '.' && next != '[') << a.path << " is a prefix of " << b.path;
    }
  EXPECT_EQ(rows.front().path, "ts");
  EXPECT_EQ(rows.back().path, "radar.packet.dynamic.note");
}

struct Case {
  const char* name;
  R role;
  const char* in;
  const char* out;
};

TEST(RoleFilter, EdgeCases) {
  const Case cases[] = {
      {"full keeps non-JSON", R::kFull, "not json {", "not json {"},
      {"full keeps bytes", R::kFull, "{ \"b\" : 1.0, \"a\":1 }", "{ \"b\" : 1.0, \"a\":1 }"},
      {"rigs array", R::kRigs, "[]", R"({"error":"unavailable","role":"rigs"})"},
      {"rigs not json", R::kRigs, "nope", R"({"error":"unavailable","role":"rigs"})"},
      {"finance not json", R::kFinance, "", R"({"error":"unavailable","role":"finance"})"},
      {"kill tripped", R::kRigs,
       R"({"safety":{"kill":"daily loss cap","frozen":false,"raises":3}})",
       R"({"hidden":[],"role":"rigs","safety":{"frozen":false,"kill":"tripped"}})"},
      {"kill false", R::kRigs, R"({"safety":{"kill":false}})",
       R"({"hidden":[],"role":"rigs","safety":{"kill":false}})"},
      {"kill null", R::kRigs, R"({"safety":{"kill":null}})",
       R"({"hidden":[],"role":"rigs","safety":{"kill":null}})"},
      {"kill number", R::kFinance, R"({"safety":{"kill":5}})",
       R"({"hidden":[],"role":"finance","safety":{"kill":"tripped"}})"},
      {"finance orders", R::kFinance, R"({"orders":[{},{}],"wallet_sats":5})",
       R"({"hidden":["orders"],"orders_count":2,"role":"finance","wallet_sats":5})"},
      {"finance orders object", R::kFinance, R"({"orders":{}})",
       R"({"hidden":["orders"],"role":"finance"})"},
      {"rigs orders no count", R::kRigs, R"({"orders":[1]})",
       R"({"hidden":["orders"],"role":"rigs"})"},
      {"rigs wallet", R::kRigs, R"({"wallet_sats":5,"markets":{}})",
       R"({"hidden":["wallet_sats"],"role":"rigs"})"},
      {"finance pnl", R::kFinance,
       R"({"pnl":{"today_hist":[[1,2],[3]],"audit":{"recent":[{"seq":1,"what":"x"}],"error":"e"}}})",
       R"({"hidden":[],"pnl":{"audit":{"recent":[{"seq":1}]},"today_hist":[[1,2],[3]]},"role":"finance"})"},
      {"rigs pnl", R::kRigs, R"({"pnl":{"today_spent":1}})", R"({"hidden":["pnl"],"role":"rigs"})"},
      {"support address for rigs", R::kRigs,
       R"({"support":{"email":"help@x.example","markets":"nicehash live","os":"linux","version":"1"}})",
       R"({"hidden":[],"role":"rigs","support":{"email":"help@x.example"}})"},
      {"support address for finance", R::kFinance, R"({"support":{"os":"linux"}})",
       R"({"hidden":[],"role":"finance","support":{}})"},
      {"visible path holding an object", R::kRigs,
       R"({"travoska":{"sensors":{"a":1},"online":true}})",
       R"({"hidden":[],"role":"rigs","travoska":{"online":true}})"},
      {"container holding a number", R::kRigs, R"({"travoska":7})",
       R"({"hidden":["travoska"],"role":"rigs"})"},
      {"array elements", R::kRigs, R"({"travoska":{"rigs":[{"device":"x"},7]}})",
       R"({"hidden":[],"role":"rigs","travoska":{"rigs":[{}]}})"},
      {"container null", R::kRigs, R"({"travoska":null})",
       R"({"hidden":[],"role":"rigs","travoska":null})"},
      {"numbers keep their form", R::kFinance,
       R"({"wallet_sats":1.0,"pnl":{"charged":1,"credited":0.1}})",
       R"({"hidden":[],"pnl":{"charged":1,"credited":0.1},"role":"finance","wallet_sats":1.0})"},
      {"unknown keys vanish", R::kFinance, R"({"zzz":1,"role":"x","hidden":5,"orders_count":9})",
       R"({"hidden":[],"role":"finance"})"},
      {"neither row", R::kFinance, R"({"braiins":{"trading":{"key":"abc","budget_sat":5}}})",
       R"({"braiins":{"trading":{"budget_sat":5}},"hidden":[],"role":"finance"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_snapshot_for_role(c.role, c.in), c.out) << c.name;
}

TEST(RoleFilter, ValueForm) {
  auto v = parse_json(R"({"wallet_sats":5,"x":1})");
  ASSERT_TRUE(v);
  EXPECT_EQ(filter_value_for_role(R::kFull, *v), *v);
  EXPECT_EQ(write_json(filter_value_for_role(R::kRigs, *v)),
            R"({"hidden":["wallet_sats"],"role":"rigs"})");
  EXPECT_EQ(write_json(filter_object_for_role(R::kRigs, Json(3))),
            R"({"error":"unavailable","role":"rigs"})");
}

// Random snapshots from the table's paths, noise keys and every kind of value.
class SnapshotMaker {
 public:
  explicit SnapshotMaker(uint32_t seed) : rng_(seed) {}

  Json make() {
    Json root = Json::object();
    for (const auto& row : role_path_table())
      if (pick(3) == 0) put(root, std::string(row.path));
    for (int i = 0, n = pick(5); i < n; ++i) root[noise()] = leaf();
    if (pick(2) == 0) root["orders"] = pick(2) ? Json::array({1, 2, 3}) : Json(leaf());
    return root;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string noise() { return "noise_" + std::to_string(pick(1000)); }

  Json leaf() {
    switch (pick(8)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return pick(100000) - 500;
      case 3:
        return pick(1000) / 7.0;
      case 4:
        return "text " + std::to_string(pick(50));
      case 5:
        return Json::object({{noise(), pick(9)}});
      case 6:
        return Json::array({pick(9), "x"});
      default:
        return 1.0;
    }
  }

  // Puts a value at a table path, creating the containers on the way and a noise sibling now
  // and then.
  void put(Json& node, const std::string& path) {
    size_t cut = path.find_first_of(".[");
    const std::string head = path.substr(0, cut);
    Json& slot = node[head];
    if (pick(10) == 0) node[noise()] = leaf();
    if (cut == std::string::npos) {
      slot = leaf();
      return;
    }
    if (path[cut] == '.') {
      if (!slot.is_object()) slot = Json::object();
      put(slot, path.substr(cut + 1));
      return;
    }
    put_array(slot, path.substr(cut + 2));
  }

  void put_array(Json& slot, const std::string& rest) {
    if (!slot.is_array()) slot = Json::array();
    const int n = 1 + pick(3);
    while (static_cast<int>(slot.size()) < n) slot.push_back(nullptr);
    for (auto& element : slot) {
      if (rest.empty()) {
        element = leaf();
      } else if (rest.starts_with("[]")) {
        put_array(element, rest.substr(2));
      } else {
        if (!element.is_object()) element = Json::object();
        put(element, rest.substr(1));
      }
    }
    if (pick(8) == 0) slot.push_back(leaf());
  }

  std::mt19937 rng_;
};

const RolePathRow* row_of(std::string_view path) {
  for (const auto& row : role_path_table())
    if (row.path == path) return &row;
  return nullptr;
}

bool has_visible_row_below(std::string_view path, uint8_t bit) {
  for (const auto& row : role_path_table())
    if ((row.mask & bit) && row.path.size() > path.size() && row.path.starts_with(path) &&
        (row.path[path.size()] == '.' || row.path[path.size()] == '['))
      return true;
  return false;
}

bool is_known(const std::string& key) {
  for (const auto& row : role_path_table())
    if (row.path == key || row.path.starts_with(key + ".") || row.path.starts_with(key + "["))
      return true;
  return false;
}

void check_tree(const Json& value, const std::string& path, uint8_t bit, std::string& fault) {
  if (!fault.empty()) return;
  if (value.is_object() || value.is_array()) {
    if (!has_visible_row_below(path, bit)) fault = "container " + path + " has no visible row";
    if (value.is_array())
      for (const auto& e : value) check_tree(e, path + "[]", bit, fault);
    else
      for (const auto& [k, v] : value.items()) check_tree(v, path + "." + k, bit, fault);
    return;
  }
  const RolePathRow* row = row_of(path);
  if (row) {
    if (!(row->mask & bit)) fault = "leaf " + path + " not visible to the role";
    return;
  }
  if (!(value.is_null() && has_visible_row_below(path, bit)))
    fault = "leaf " + path + " has no row";
}

TEST(RoleFilter, RandomSnapshotsHoldOnlyVisibleLeaves) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SnapshotMaker maker(seed);
    const Json in = maker.make();
    const std::string text = write_json(in);
    EXPECT_EQ(filter_snapshot_for_role(R::kFull, text), text);
    for (R role : {R::kRigs, R::kFinance}) {
      const uint8_t bit = role_bit(role);
      auto out = parse_json(filter_snapshot_for_role(role, text));
      ASSERT_TRUE(out && out->is_object()) << seed;
      std::vector<std::string> expected_hidden;
      for (const auto& [key, v] : in.items())
        if (is_known(key) && !out->contains(key)) expected_hidden.push_back(key);
      ASSERT_TRUE(out->contains("hidden"));
      EXPECT_EQ((*out)["hidden"], Json(expected_hidden)) << "seed " << seed;
      EXPECT_EQ((*out)["role"], std::string(role_name(role)));
      const bool count = role == R::kFinance && in.contains("orders") && in["orders"].is_array();
      EXPECT_EQ(out->contains("orders_count"), count) << "seed " << seed;
      if (count) {
        EXPECT_EQ((*out)["orders_count"], in["orders"].size());
      }
      for (const auto& [key, v] : out->items()) {
        if (key == "hidden" || key == "role" || key == "orders_count") continue;
        EXPECT_TRUE(is_known(key)) << key << " seed " << seed;
        std::string fault;
        if (v.is_object() || v.is_array()) {
          if (!has_visible_row_below(key, bit)) fault = "container " + key;
          if (v.is_array())
            for (const auto& e : v) check_tree(e, key + "[]", bit, fault);
          else
            for (const auto& [k, c] : v.items()) check_tree(c, key + "." + k, bit, fault);
        } else {
          check_tree(v, key, bit, fault);
        }
        EXPECT_EQ(fault, "") << "seed " << seed << " role " << role_name(role);
      }
    }
  }
}

TEST(FilteredSnapshots, SameAsTheFilterAndFollowsEveryNewSnapshot) {
  FilteredSnapshots kept;
  const std::string a = R"({"ts":1,"wallet_sats":5,"orders":[{"id":"o"}]})";
  const std::string b = R"({"ts":2,"wallet_sats":6,"orders":[]})";
  for (const auto& text : {a, a, b, a, std::string("[1]"), b})
    for (const auto role : {DashboardRole::kFull, DashboardRole::kRigs, DashboardRole::kFinance})
      EXPECT_EQ(kept.filter(role, text), filter_snapshot_for_role(role, text))
          << text << " " << role_name(role);
}

// Texts shared out of the snapshot cell: the same text at a new address, the same address again
// and a new text each give the filter's own answer; a full key gets the shared text itself.
TEST(FilteredSnapshots, SharedTextsGiveTheFilterOfTheirBytes) {
  FilteredSnapshots kept;
  const auto a = std::make_shared<const std::string>(R"({"ts":1,"wallet_sats":5,"orders":[]})");
  const auto a_again = std::make_shared<const std::string>(*a);
  const auto b = std::make_shared<const std::string>(R"({"ts":2,"orders":[{"id":"o"}]})");
  const auto not_object = std::make_shared<const std::string>("[1]");
  for (const auto& text : {a, a, a_again, b, a_again, not_object, b})
    for (const auto role : {DashboardRole::kFull, DashboardRole::kRigs, DashboardRole::kFinance}) {
      const auto got = kept.filter(role, text);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, filter_snapshot_for_role(role, *text)) << *text << " " << role_name(role);
      if (role == DashboardRole::kFull) EXPECT_EQ(got, text);
    }
}

// Bytes after the head are read away before the close, so that an answer still in the send
// queue is not reset under the client: a second request in the same piece, and a head that
// fills the first read exactly with more bytes behind it. The answer is larger than the socket
// buffers, so a reset would cut it short.
TEST(PelkatServerDrain, BytesAfterTheHeadAreReadBeforeTheClose) {
  test::ServerRig rig;
  rig.snapshot->set("\"" + std::string(24 * 1024 * 1024, 's') + "\"");
  const std::string get = "GET /api/status?k=" + rig.keys->owner + " HTTP/1.1\r\nHost: x\r\n";
  const std::string pad = "X-Pad: ";
  const std::string one_piece =
      get + pad + std::string(kHeadReadPiece - get.size() - pad.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(one_piece.size(), kHeadReadPiece);
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"a second request in the same piece", get + "\r\n" + get + "\r\n"},
      {"a head of exactly one read's piece", one_piece + std::string(100000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawClient client(rig.port);
    ASSERT_TRUE(client.send(c.sent));
    const std::string answer = client.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
    const size_t at = answer.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(test::body_of(answer).size(), std::stoul(answer.substr(at + 16))) << "cut short";
    EXPECT_EQ(answer.find("HTTP/1.1", 10), std::string::npos);
    EXPECT_TRUE(client.closed());
  }
}

}  // namespace
}  // namespace zorv
