// The users file, the key store's change records and its key check.
#include "pelkat/pelkat_users.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pelkat/pelkat_keys.hpp"
#include "platform/files.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

std::string hex64(char c) { return std::string(64, c); }

std::string entry_json(std::string_view id, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","name":"Ann","role":"full","hash":"{}","created":1{}}})", id,
                     hex64('a'), extra);
}

struct Made {
  DashboardUser user;
  std::string key;
};

Made make_user(std::string name, DashboardRole role = DashboardRole::kFull) {
  auto made = make_dashboard_key();
  EXPECT_TRUE(made);
  const auto parsed = parse_dashboard_key(made->key);
  DashboardUser u;
  u.id = made->id;
  u.name = std::move(name);
  u.role = role;
  u.hash = dashboard_key_hash(parsed.id, parsed.secret);
  u.created = 1767225600;
  return {u, made->key};
}

std::string rotate(DashboardUser& u) {
  auto secret = make_key_secret();
  EXPECT_TRUE(secret);
  const std::string key = join_dashboard_key(u.id, *secret);
  u.retired.insert(u.retired.begin(), u.hash);
  if (u.retired.size() > kMaxRetiredHashes) u.retired.resize(kMaxRetiredHashes);
  u.hash = dashboard_key_hash(u.id, *secret);
  return key;
}

TEST(UsersFile, ReadTable) {
  test::TempDir dir;
  const std::string path = dir.file("u.json");
  std::string many = R"({"v":1,"users":[)";
  for (int i = 0; i < 1001; ++i) many += (i ? "," : "") + std::string("{}");
  many += "]}";
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: reads
    size_t count = 0;
  };
  const std::string good = entry_json("0123456789");
  const Case cases[] = {
      {"empty", "", "", 0},
      {"blank", " \n\t", "", 0},
      {"not json", "{", "is not valid JSON"},
      {"a key twice", R"({"v":1,"users":[],"users":[]})", "holds the key \"users\" twice"},
      {"no version", "{}", "has an unknown version"},
      {"float version", R"({"v":1.0,"users":[]})", "has an unknown version"},
      {"text version", R"({"v":"1","users":[]})", "has an unknown version"},
      {"no list", R"({"v":1})", "has no user list"},
      {"too many", many, "has more than 1000 entries"},
      {"one", R"({"v":1,"users":[)" + good + "]}", "", 1},
      {"bad role third",
       R"({"v":1,"users":[)" + entry_json("0123456789") + "," + entry_json("0123456780") + "," +
           R"({"id":"0123456781","name":"Bo","role":"boss","hash":")" + hex64('b') +
           R"(","created":1}]})",
       "entry 3: bad role"},
      {"id twice", R"({"v":1,"users":[)" + good + "," + good + "]}", "entry 2: id used twice"},
      {"upper id", R"({"v":1,"users":[)" + entry_json("012345678A") + "]}", "entry 1: bad id"},
      {"id with i", R"({"v":1,"users":[)" + entry_json("012345678i") + "]}", "entry 1: bad id"},
      {"not object", R"({"v":1,"users":[5]})", "entry 1: no id"},
      {"bad sites",
       R"({"v":1,"users":[)" + entry_json("0123456789", R"(,"sites":["*","a"])") + "]}",
       "entry 1: bad sites"},
      {"bad login", R"({"v":1,"users":[)" + entry_json("0123456789", R"(,"login":"a b")") + "]}",
       "entry 1: bad login"},
      {"retired list", R"({"v":1,"users":[)" + entry_json("0123456789", R"(,"retired":"x")") + "]}",
       "entry 1: bad retired list"},
      {"retired hash",
       R"({"v":1,"users":[)" + entry_json("0123456789", R"(,"retired":["abcd"])") + "]}",
       "entry 1: bad retired hash"},
      {"revoked", R"({"v":1,"users":[)" + entry_json("0123456789", R"(,"revoked":1.5)") + "]}",
       "entry 1: bad revoked"},
      {"created",
       R"({"v":1,"users":[{"id":"0123456789","name":"Ann","role":"full","hash":")" + hex64('a') +
           R"("}]})",
       "entry 1: bad created"},
  };
  for (const auto& c : cases) {
    test::write_text(path, c.text);
    const auto users = read_users_file(path);
    if (c.want.empty()) {
      ASSERT_TRUE(users) << c.name << ": " << users.error();
      EXPECT_EQ(users->size(), c.count) << c.name;
    } else {
      ASSERT_FALSE(users) << c.name;
      EXPECT_EQ(users.error(), c.want) << c.name;
    }
  }
  test::write_text(path, std::string(kUsersFileMaxBytes + 1, ' '));
  EXPECT_EQ(read_users_file(path).error(), "is too large");
  test::write_text(path, std::string(kUsersFileMaxBytes, ' '));
  EXPECT_TRUE(read_users_file(path));
  EXPECT_EQ(read_users_file(dir.file("missing")).error(), "cannot be read");
}

TEST(UsersFile, ReadsAliasesSitesAndLogins) {
  test::TempDir dir;
  const std::string path = dir.file("u.json");
  test::write_text(path, R"({"v":1,"users":[{"id":"0123456789","name":"Ann","role":" Technician )"
                         R"(","sites":null,"login":"Ann@Ex.COM","created":1,"hash":")" +
                             hex64('a') + R"("},)" +
                             entry_json("0123456780", R"(,"sites":["*"],"device":"phone 2")") +
                             "," + entry_json("0123456781", R"(,"sites":[])") + "]}");
  const auto users = read_users_file(path);
  ASSERT_TRUE(users) << users.error();
  ASSERT_EQ(users->size(), 3u);
  EXPECT_EQ((*users)[0].login, "ann@ex.com");
  EXPECT_EQ((*users)[0].role, DashboardRole::kRigs);
  EXPECT_FALSE((*users)[0].sites);
  EXPECT_EQ(sites_text((*users)[1].sites), "*");
  EXPECT_EQ(user_label((*users)[1]), "Ann (phone 2)");
  EXPECT_EQ(sites_text((*users)[2].sites), "(none)");
  EXPECT_EQ(parse_role(" Technician "), DashboardRole::kRigs);
  EXPECT_EQ(parse_role("OWNER"), DashboardRole::kFull);
  EXPECT_EQ(parse_role(""), std::nullopt);
}

TEST(UsersFile, WrittenIndentedKeysInOrderOwnerOnly) {
  test::TempDir dir;
  const std::string path = dir.file("zorv_pelkat_users.json");
  DashboardUser u;
  u.id = "0123456789";
  u.name = "Ann";
  u.role = DashboardRole::kRigs;
  u.hash.fill(0xab);
  u.created = 5;
  u.sites = std::vector<std::string>{"north", "south-2"};
  ASSERT_TRUE(write_users_file(path, {u}));
  const std::string want = fmt::format(
      "{{\n  \"users\": [\n    {{\n      \"created\": 5,\n      \"device\": null,\n      "
      "\"hash\": \"{}\",\n      \"id\": \"0123456789\",\n      \"login\": null,\n      \"name\": "
      "\"Ann\",\n      \"retired\": [],\n      \"revoked\": null,\n      \"role\": \"rigs\",\n  "
      "    \"sites\": [\n        \"north\",\n        \"south-2\"\n      ]\n    }}\n  ],\n  \"v\": "
      "1\n}}\n",
      [] {
        std::string h;
        for (int i = 0; i < 32; ++i) h += "ab";
        return h;
      }());
  EXPECT_EQ(test::read_text(path), want);
  EXPECT_EQ(file_mode(path), 0600u);
  const auto back = read_users_file(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<DashboardUser>{u});
}

TEST(UsersFile, APlantedLinkAtTheTemporaryNameIsNotWrittenThrough) {
  test::TempDir dir;
  const std::string path = dir.file("zorv_pelkat_users.json");
  const std::string target = dir.file("victim");
  test::write_text(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), fmt::format("{}.tmp{}", path, ::getpid()).c_str()), 0);
  ASSERT_TRUE(write_users_file(path, {}));
  EXPECT_EQ(test::read_text(target), "keep");
  EXPECT_TRUE(read_users_file(path));
}

TEST(KeyChanges, RecordOrderAndFields) {
  auto a = make_user("Ann").user;
  auto b = make_user("Bob").user;
  auto c = make_user("Cy").user;
  // A revoke and a removal in one edit: REVOKE first whatever the ids.
  auto revoked = a;
  revoked.revoked = 9;
  auto records = key_change_records({a, b}, {revoked});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].event_type, "PELKAT_KEY_REVOKE");
  EXPECT_EQ(records[1].event_type, "PELKAT_KEY_REMOVE");
  EXPECT_EQ(records[1].fields["key_id"], b.id);
  // Rotation plus role change: ROTATE then CHANGE.
  auto changed = c;
  rotate(changed);
  changed.role = DashboardRole::kFinance;
  changed.login = "c@x";
  records = key_change_records({c}, {changed});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].event_type, "PELKAT_KEY_ROTATE");
  EXPECT_EQ(records[1].event_type, "PELKAT_KEY_CHANGE");
  EXPECT_EQ(write_json(records[1].fields),
            fmt::format(R"({{"device":null,"key_id":"{}","login":"c@x","name":"Cy","role":)"
                        R"("finance","sites":"*"}})",
                        c.id));
  // Un-revoking is a change; a new entry is an add.
  records = key_change_records({revoked}, {a, b});
  ASSERT_EQ(records.size(), 2u);
  const bool a_first = a.id < b.id;
  EXPECT_EQ(records[a_first ? 0 : 1].event_type, "PELKAT_KEY_CHANGE");
  EXPECT_EQ(records[a_first ? 1 : 0].event_type, "PELKAT_KEY_ADD");
  // Created and retired alone: nothing.
  auto touched = a;
  touched.created = 1;
  EXPECT_TRUE(key_change_records({a}, {touched}).empty());
}

class UserStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_audit_state_for_tests();
    guard_.emplace(std::vector<std::string>{"ZORV_PELKAT_SHARED"});
  }
  void TearDown() override { reset_audit_state_for_tests(); }
  std::shared_ptr<UserStore> open(std::optional<std::string> owner = std::nullopt) {
    return open_user_store(path_, std::move(owner), [this] { return now_; });
  }
  void write(const std::vector<DashboardUser>& users) {
    ASSERT_TRUE(write_users_file(path_, users));
    now_ += 6s;  // past the read gap, whatever the file's time stamp says
  }
  std::vector<std::string> audit_types() {
    std::vector<std::string> out;
    const auto text = read_file("zorv_audit.jsonl", zorv::kRecordFileMaxBytes);
    if (!text) return out;
    size_t pos = 0;
    while (pos < text->size()) {
      const size_t nl = text->find('\n', pos);
      auto j = parse_json(std::string_view(*text).substr(pos, nl - pos));
      if (j) out.push_back((*j)["event_type"].get<std::string>());
      pos = nl + 1;
    }
    return out;
  }

  test::TempDir dir_;
  test::ScopedChdir cd_{dir_.path()};
  std::optional<test::EnvGuard> guard_;
  // (EnvGuard is neither copyable nor movable: built in place.)
  std::string path_ = "zorv_pelkat_users.json";
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(UserStoreTest, FirstReadRecordsNothingLaterEditsDo) {
  auto a = make_user("Ann");
  write({a.user});
  auto store = open();
  EXPECT_TRUE(audit_types().empty());
  auto b = make_user("Bob");
  write({a.user, b.user});
  store->reload();
  EXPECT_EQ(audit_types(), std::vector<std::string>{"PELKAT_KEY_ADD"});
  ASSERT_TRUE(remove_file(path_));
  now_ += 6s;
  store->reload();
  EXPECT_EQ(audit_types(),
            (std::vector<std::string>{"PELKAT_KEY_ADD", "PELKAT_KEY_REMOVE", "PELKAT_KEY_REMOVE"}));
  const auto text = test::read_text("zorv_audit.jsonl");
  EXPECT_EQ(text.find("\"hash\":\"" + hex_encode(std::string_view(
                                          reinterpret_cast<const char*>(a.user.hash.data()), 32))),
            std::string::npos);
}

TEST_F(UserStoreTest, BadFileEmptiesTheEntriesSharedKeyStillWorks) {
  auto a = make_user("Ann");
  write({a.user});
  auto store = open("owner-key-text");
  EXPECT_TRUE(std::holds_alternative<KeyAccepted>(store->check_presented_key(a.key, {})));
  test::write_text(path_, "{");
  now_ += 6s;
  EXPECT_EQ(store->users_file_error(), "is not valid JSON");
  EXPECT_TRUE(std::holds_alternative<KeyUnknown>(store->check_presented_key(a.key, {})));
  auto owner = store->check_presented_key("owner-key-text", {});
  ASSERT_TRUE(std::holds_alternative<KeyAccepted>(owner));
  EXPECT_TRUE(std::get<KeyAccepted>(owner).identity.is_owner);
  EXPECT_EQ(store->count_active_keys(), 0u);
}

TEST_F(UserStoreTest, AKeyCheckNeverReadsTheFileAReloadDoes) {
  auto a = make_user("Ann");
  write({a.user});
  auto store = open();
  EXPECT_FALSE(store->reload_due());
  auto b = make_user("Bob");
  write({a.user, b.user});
  EXPECT_TRUE(store->reload_due());
  EXPECT_TRUE(std::holds_alternative<KeyUnknown>(store->check_presented_key(b.key, {})));
  store->reload();
  EXPECT_FALSE(store->reload_due());
  EXPECT_TRUE(std::holds_alternative<KeyAccepted>(store->check_presented_key(b.key, {})));
  // Unchanged, the file is due again only after the read gap.
  now_ += 4s;
  EXPECT_FALSE(store->reload_due());
  now_ += 1s;
  EXPECT_TRUE(store->reload_due());
}

TEST_F(UserStoreTest, KeyCheckTable) {
  auto plain = make_user("Ann", DashboardRole::kFinance);
  auto pinned = make_user("Bob");
  pinned.user.login = "bob@example.com";
  auto revoked = make_user("Cy");
  revoked.user.revoked = 5;
  revoked.user.login = "cy@example.com";
  auto rotated = make_user("Di");
  std::vector<std::string> old_keys{rotated.key};
  for (int i = 0; i < 16; ++i) old_keys.push_back(rotate(rotated.user));
  const std::string current = rotate(rotated.user);  // 17 rotations: the first key is gone
  write({plain.user, pinned.user, revoked.user, rotated.user});
  auto store = open("S3cret-owner");

  enum Kind { kAccepted, kRefused, kMismatch, kUnknown };
  struct Case {
    std::string name;
    std::string key;
    std::optional<std::string> login;
    Kind want;
  };
  const Case cases[] = {
      {"plain", plain.key, std::nullopt, kAccepted},
      {"plain with login", plain.key, "x@y", kAccepted},
      {"pinned without login", pinned.key, std::nullopt, kMismatch},
      {"pinned other login", pinned.key, "eve@example.com", kMismatch},
      {"pinned login case and blanks", pinned.key, "  BOB@Example.com ", kAccepted},
      {"revoked with login", revoked.key, "cy@example.com", kRefused},
      {"newest retired", old_keys.back(), std::nullopt, kRefused},
      {"16th retired", old_keys[1], std::nullopt, kRefused},
      {"17 rotations ago", old_keys[0], std::nullopt, kUnknown},
      {"current after rotations", current, std::nullopt, kAccepted},
      {"empty", "", std::nullopt, kUnknown},
      {"shared", "S3cret-owner", std::nullopt, kAccepted},
      {"shared prefix", "S3cret-owne", std::nullopt, kUnknown},
      {"garbage", "zpk_nothing", std::nullopt, kUnknown},
  };
  for (const auto& c : cases) {
    const auto outcome = store->check_presented_key(c.key, c.login);
    EXPECT_EQ(static_cast<int>(outcome.index()), static_cast<int>(c.want)) << c.name;
    // Every entry's current and retired hashes are compared whatever the outcome.
    EXPECT_EQ(store->last_check_comparisons(),
              1 + 4 * 2 + 16 + (c.key.size() == std::string("S3cret-owner").size() ? 1 : 0))
        << c.name;
  }
  const auto refused = std::get<KeyRefused>(store->check_presented_key(revoked.key, {}));
  EXPECT_EQ(refused.key_id, revoked.user.id);
  EXPECT_EQ(refused.label, "Cy");
  const auto accepted = std::get<KeyAccepted>(store->check_presented_key(plain.key, {}));
  EXPECT_EQ(accepted.identity.key_id, plain.user.id);
  EXPECT_EQ(accepted.identity.role, DashboardRole::kFinance);
  EXPECT_FALSE(accepted.identity.is_owner);
}

TEST_F(UserStoreTest, SharedKeySwitch) {
  struct Case {
    std::string value;
    bool on;
  };
  const Case cases[] = {{" 0 ", false}, {"0", false}, {"00", true}, {"false", true}, {"off", true}};
  for (const auto& c : cases) {
    env_set("ZORV_PELKAT_SHARED", c.value);
    auto store = open("owner-key");
    EXPECT_EQ(std::holds_alternative<KeyAccepted>(store->check_presented_key("owner-key", {})),
              c.on)
        << "[" << c.value << "]";
  }
  env_unset("ZORV_PELKAT_SHARED");
  EXPECT_TRUE(std::holds_alternative<KeyUnknown>(open("")->check_presented_key("", std::nullopt)));
}

TEST_F(UserStoreTest, ReadersNeverSeeAPartialFile) {
  std::vector<Made> users;
  for (int i = 0; i < 20; ++i) users.push_back(make_user(fmt::format("user {}", i)));
  std::vector<DashboardUser> list;
  for (const auto& u : users) list.push_back(u.user);
  ASSERT_TRUE(write_users_file(path_, list));
  auto store = open_user_store(path_, std::nullopt);  // the real clock: reads on every change
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 32; ++t)
    readers.emplace_back([&, t] {
      while (!stop) {
        const auto& u = users[static_cast<size_t>(t) % users.size()];
        if (!std::holds_alternative<KeyAccepted>(store->check_presented_key(u.key, {}))) ++wrong;
        if (store->users_file_error()) ++wrong;
      }
    });
  for (int i = 0; i < 200; ++i) {
    std::rotate(list.begin(), list.begin() + 1, list.end());
    ASSERT_TRUE(write_users_file(path_, list));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zorv
