#include "pelkat/pelkat_users.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/private_files.hpp"
#include "pelkat/pelkat_keys.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "records/audit.hpp"

namespace zorv {

namespace {

constexpr auto kReadGap = std::chrono::seconds(5);

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '.' || c == '_' || c == '@' || c == '-';
}

bool is_label(std::string_view text, size_t max) {
  if (text.empty() || text.size() > max) return false;
  if (!std::all_of(text.begin(), text.end(), is_label_char)) return false;
  return text.find_first_not_of(' ') != std::string_view::npos;
}

bool is_key_id(std::string_view text) {
  if (text.size() != kKeyIdLength) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return kKeyIdAlphabet.find(c) != std::string_view::npos; });
}

std::string_view digest_view(const Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::string digest_hex(const Sha256Digest& d) { return hex_encode(digest_view(d)); }

std::optional<Sha256Digest> digest_from_hex(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto bytes = hex_decode(value.get_ref<const std::string&>());
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Sha256Digest d{};
  std::memcpy(d.data(), bytes->data(), 32);
  return d;
}

bool absent(const Json* v) { return v == nullptr || v->is_null(); }

std::expected<DashboardUser, std::string> read_entry(const Json& e) {
  DashboardUser u;
  if (!e.is_object()) return std::unexpected("no id");
  const Json* id = json_get(e, "id");
  if (!id || !id->is_string()) return std::unexpected("no id");
  if (!is_key_id(id->get_ref<const std::string&>())) return std::unexpected("bad id");
  u.id = id->get<std::string>();
  const Json* name = json_get(e, "name");
  if (!name || !name->is_string()) return std::unexpected("no name");
  if (!is_name_label(name->get_ref<const std::string&>())) return std::unexpected("bad name");
  u.name = name->get<std::string>();
  if (const Json* device = json_get(e, "device"); !absent(device)) {
    if (!device->is_string() || !is_device_label(device->get_ref<const std::string&>()))
      return std::unexpected("bad device");
    u.device = device->get<std::string>();
  }
  const Json* role = json_get(e, "role");
  const auto parsed_role =
      role && role->is_string() ? parse_role(role->get_ref<const std::string&>()) : std::nullopt;
  if (!parsed_role) return std::unexpected("bad role");
  u.role = *parsed_role;
  if (const Json* sites = json_get(e, "sites"); !absent(sites)) {
    if (!sites->is_array()) return std::unexpected("bad sites");
    if (!(sites->size() == 1 && (*sites)[0] == "*")) {
      std::vector<std::string> list;
      for (const Json& s : *sites) {
        if (!s.is_string() || !is_site_id(s.get_ref<const std::string&>()))
          return std::unexpected("bad sites");
        list.push_back(s.get<std::string>());
      }
      u.sites = std::move(list);
    }
  }
  if (const Json* login = json_get(e, "login"); !absent(login)) {
    if (!login->is_string() || !is_login_text(login->get_ref<const std::string&>()))
      return std::unexpected("bad login");
    u.login = ascii_lower(login->get_ref<const std::string&>());
  }
  const Json* hash = json_get(e, "hash");
  const auto digest = hash ? digest_from_hex(*hash) : std::nullopt;
  if (!digest) return std::unexpected("bad hash");
  u.hash = *digest;
  if (const Json* retired = json_get(e, "retired"); !absent(retired)) {
    if (!retired->is_array() || retired->size() > kMaxRetiredHashes)
      return std::unexpected("bad retired list");
    for (const Json& r : *retired) {
      const auto old = digest_from_hex(r);
      if (!old) return std::unexpected("bad retired hash");
      u.retired.push_back(*old);
    }
  }
  const auto created = json_as_int(json_get(e, "created"));
  if (!created) return std::unexpected("bad created");
  u.created = *created;
  if (const Json* revoked = json_get(e, "revoked"); !absent(revoked)) {
    const auto when = json_as_int(revoked);
    if (!when) return std::unexpected("bad revoked");
    u.revoked = *when;
  }
  return u;
}

std::string short_error(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = ascii_lower(text[0]);
  return text;
}

bool same_details(const DashboardUser& a, const DashboardUser& b) {
  return a.role == b.role && a.sites == b.sites && a.login == b.login && a.name == b.name &&
         a.device == b.device;
}

}  // namespace

std::optional<DashboardRole> parse_role(std::string_view text) {
  const std::string role = ascii_lower(trim_ws(text));
  if (role == "full" || role == "owner") return DashboardRole::kFull;
  if (role == "rigs" || role == "tech" || role == "techs" || role == "technician")
    return DashboardRole::kRigs;
  if (role == "finance") return DashboardRole::kFinance;
  return std::nullopt;
}

std::string user_label(const DashboardUser& user) {
  if (user.device) return fmt::format("{} ({})", user.name, *user.device);
  return user.name;
}

std::string sites_text(const std::optional<std::vector<std::string>>& sites) {
  if (!sites) return "*";
  if (sites->empty()) return "(none)";
  std::string out;
  for (const auto& s : *sites) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

bool is_name_label(std::string_view text) { return is_label(text, 32); }
bool is_device_label(std::string_view text) { return is_label(text, 24); }

bool is_site_id(std::string_view text) {
  if (text.empty() || text.size() > 24) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_login_text(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 33 && b <= 126;
  });
}

Json user_to_json(const DashboardUser& u) {
  Json j = Json::object();
  j["created"] = u.created;
  j["device"] = u.device ? Json(*u.device) : Json(nullptr);
  j["hash"] = digest_hex(u.hash);
  j["id"] = u.id;
  j["login"] = u.login ? Json(*u.login) : Json(nullptr);
  j["name"] = u.name;
  Json retired = Json::array();
  for (const auto& r : u.retired) retired.push_back(digest_hex(r));
  j["retired"] = std::move(retired);
  j["revoked"] = u.revoked ? Json(*u.revoked) : Json(nullptr);
  j["role"] = std::string(role_name(u.role));
  Json sites = Json::array();
  if (!u.sites)
    sites.push_back("*");
  else
    for (const auto& s : *u.sites) sites.push_back(s);
  j["sites"] = std::move(sites);
  return j;
}

Json key_event_fields(const DashboardUser& u) {
  Json f = Json::object();
  f["key_id"] = u.id;
  f["name"] = u.name;
  f["device"] = u.device ? Json(*u.device) : Json(nullptr);
  f["role"] = std::string(role_name(u.role));
  f["sites"] = sites_text(u.sites);
  f["login"] = u.login ? Json(*u.login) : Json(nullptr);
  return f;
}

std::string users_file_text(const std::vector<DashboardUser>& users) {
  Json users_json = Json::array();
  for (const auto& u : users) users_json.push_back(user_to_json(u));
  Json file = Json::object();
  file["users"] = std::move(users_json);
  file["v"] = 1;
  return pretty_json(file) + "\n";
}

std::expected<std::vector<DashboardUser>, std::string> read_users_file(const std::string& path) {
  const auto size = file_size(path);
  if (!size) return std::unexpected("cannot be read");
  if (*size > kUsersFileMaxBytes) return std::unexpected("is too large");
  auto text = read_file(path, kUsersFileMaxBytes);
  if (!text) return std::unexpected("cannot be read");
  return parse_users_file(*text);
}

std::expected<std::vector<DashboardUser>, std::string> parse_users_file(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected("cannot be read");
  if (text.size() > kUsersFileMaxBytes) return std::unexpected("is too large");
  if (trim_ws(text).empty()) return std::vector<DashboardUser>{};
  std::optional<std::string> twice;
  const auto json = parse_json_unique_keys(text, &twice);
  if (twice) return std::unexpected(fmt::format("holds the key \"{}\" twice", *twice));
  if (!json) return std::unexpected("is not valid JSON");
  const Json* v = json->is_object() ? json_get(*json, "v") : nullptr;
  if (!v || json_as_int(v) != 1) return std::unexpected("has an unknown version");
  const Json* users = json_get(*json, "users");
  if (!users || !users->is_array()) return std::unexpected("has no user list");
  if (users->size() > kMaxDashboardUsers)
    return std::unexpected(fmt::format("has more than {} entries", kMaxDashboardUsers));
  std::vector<DashboardUser> out;
  out.reserve(users->size());
  for (size_t i = 0; i < users->size(); ++i) {
    auto entry = read_entry((*users)[i]);
    if (!entry) return std::unexpected(fmt::format("entry {}: {}", i + 1, entry.error()));
    for (const auto& earlier : out)
      if (earlier.id == entry->id)
        return std::unexpected(fmt::format("entry {}: id used twice", i + 1));
    out.push_back(std::move(*entry));
  }
  return out;
}

std::expected<void, std::string> write_users_file(const std::string& path,
                                                  const std::vector<DashboardUser>& users) {
  if (auto refused = write_target_refusal(path))
    return std::unexpected(fmt::format("could not write {}: {}", path, *refused));
  const std::string text = users_file_text(users);
  const std::string tmp = fmt::format("{}.tmp{}", path, ::getpid());
  const auto fail = [&](int err) -> std::expected<void, std::string> {
    (void)remove_file(tmp);
    return std::unexpected(fmt::format("could not write {}: {}", path, short_error(err)));
  };
  // A stale side file (or anything planted under its name) goes first, so the create below
  // never opens an existing file or follows a link.
  (void)::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(fmt::format("could not write {}: {}", path, short_error(err)));
  }
  (void)warn_if_readable_by_others(tmp);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  (void)warn_if_readable_by_others(path);
  return {};
}

std::vector<KeyChangeRecord> key_change_records(const std::vector<DashboardUser>& before,
                                                const std::vector<DashboardUser>& after) {
  std::map<std::string, const DashboardUser*> old_by_id, new_by_id;
  for (const auto& u : before) old_by_id[u.id] = &u;
  for (const auto& u : after) new_by_id[u.id] = &u;
  std::vector<KeyChangeRecord> out;
  for (const auto& [id, now] : new_by_id) {
    const auto it = old_by_id.find(id);
    if (it == old_by_id.end()) {
      out.push_back({"PELKAT_KEY_ADD", key_event_fields(*now)});
      continue;
    }
    const DashboardUser& was = *it->second;
    if (!was.revoked && now->revoked)
      out.push_back({"PELKAT_KEY_REVOKE", key_event_fields(*now)});
    else if (was.hash != now->hash)
      out.push_back({"PELKAT_KEY_ROTATE", key_event_fields(*now)});
    // A revoked key made usable again is a change of what the key may do.
    if (!same_details(was, *now) || (was.revoked && !now->revoked))
      out.push_back({"PELKAT_KEY_CHANGE", key_event_fields(*now)});
  }
  for (const auto& [id, was] : old_by_id)
    if (!new_by_id.contains(id)) out.push_back({"PELKAT_KEY_REMOVE", key_event_fields(*was)});
  return out;
}

// --- Store ----------------------------------------------------------------------------------

UserStore::UserStore(std::string path, std::optional<std::string> shared_key, MonotonicClock clock)
    : path_(std::move(path)), shared_key_(std::move(shared_key)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  reload();
}

UserStore::FileState UserStore::current_file_state() const {
  // One stat: every keyed request looks here.
  FileState state;
  if (const auto stamp = file_stamp(path_)) {
    state.present = true;
    state.mtime_ns = stamp->mtime_ns;
    state.size = stamp->size;
  }
  return state;
}

bool UserStore::due(const FileState& state) const {
  return !last_read_ || clock_() - *last_read_ >= kReadGap || state != file_state_;
}

bool UserStore::reload_due() {
  const FileState state = current_file_state();
  std::lock_guard lock(mutex_);
  return due(state);
}

void UserStore::reload() {
  const FileState state = current_file_state();
  std::lock_guard serial(reload_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!due(state)) return;
    file_state_ = state;
    last_read_ = clock_();
  }
  auto list =
      state.present
          ? read_users_file(path_)
          : std::expected<std::vector<DashboardUser>, std::string>(std::vector<DashboardUser>{});
  if (!list) {
    std::lock_guard lock(mutex_);
    entries_.clear();
    last_error_ = list.error();
    return;
  }
  std::vector<KeyChangeRecord> records;
  if (baseline_) records = key_change_records(*baseline_, *list);
  {
    std::lock_guard lock(mutex_);
    entries_ = *list;
    last_error_.reset();
  }
  baseline_ = std::move(*list);
  // Still inside the reload lock, so two reloads' records cannot interleave.
  for (auto& r : records) (void)append_audit_record(r.event_type, std::move(r.fields), true);
}

KeyCheckOutcome UserStore::check_presented_key(std::string_view key,
                                               const std::optional<std::string>& login) {
  const ParsedDashboardKey parsed = parse_dashboard_key(key);
  const Sha256Digest hash = dashboard_key_hash(parsed.id, parsed.secret);
  const std::string_view hash_view = digest_view(hash);
  std::lock_guard lock(mutex_);
  size_t comparisons = 0;
  static const Sha256Digest kDummy = sha256("pelkat users: no entry");
  volatile bool sink = constant_time_equal(hash_view, digest_view(kDummy));
  ++comparisons;
  (void)sink;

  const DashboardUser* current = nullptr;
  const DashboardUser* retired = nullptr;
  for (const auto& entry : entries_) {
    const bool same_id = constant_time_equal(parsed.id, entry.id);
    const bool same_hash = constant_time_equal(hash_view, digest_view(entry.hash));
    comparisons += 2;
    bool old_hash = false;
    for (const auto& r : entry.retired) {
      old_hash |= constant_time_equal(hash_view, digest_view(r));
      ++comparisons;
    }
    if (same_id && same_hash) current = &entry;
    if (same_id && old_hash) retired = &entry;
  }
  bool shared = false;
  if (shared_key_ && key.size() == shared_key_->size()) {
    shared = constant_time_equal(key, *shared_key_);
    ++comparisons;
  }
  last_comparisons_ = comparisons;

  if (current && !current->revoked) {
    if (current->login) {
      if (!login || !ascii_iequals(trim_ws(*login), *current->login))
        return KeyLoginMismatch{current->id};
    }
    KeyIdentity id;
    id.key_id = current->id;
    id.label = user_label(*current);
    id.role = current->role;
    id.sites = current->sites;
    id.login = current->login;
    return KeyAccepted{std::move(id)};
  }
  if (current) return KeyRefused{current->id, user_label(*current)};
  if (retired) return KeyRefused{retired->id, user_label(*retired)};
  if (shared) return KeyAccepted{owner_key_identity()};
  return KeyUnknown{};
}

std::optional<std::string> UserStore::users_file_error() {
  reload();
  std::lock_guard lock(mutex_);
  return last_error_;
}

size_t UserStore::count_active_keys() {
  reload();
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& u) { return !u.revoked; }));
}

std::shared_ptr<UserStore> open_user_store(const std::string& path,
                                           std::optional<std::string> owner_key,
                                           MonotonicClock clock) {
  const auto shared = env_get("ZORV_PELKAT_SHARED");
  if (shared && trim_ws(*shared) == "0") owner_key.reset();
  if (owner_key && owner_key->empty()) owner_key.reset();
  return std::make_shared<UserStore>(path, std::move(owner_key), std::move(clock));
}

std::shared_ptr<KeyChecker> open_dashboard_key_store(const std::string& path,
                                                     std::optional<std::string> owner_key) {
  return open_user_store(path, std::move(owner_key));
}

}  // namespace zorv
