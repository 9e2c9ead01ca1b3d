#include "pelkat/pelkat_user_command.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/clock.hpp"
#include "core/commands.hpp"
#include "pelkat/pelkat_keys.hpp"
#include "pelkat/pelkat_log.hpp"
#include "pelkat/pelkat_owner.hpp"
#include "pelkat/pelkat_roles.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace zorv {

namespace {

constexpr std::string_view kExampleLogin = "ana@example.com";
constexpr std::string_view kFleetFile = "zorv_fleet.json";
constexpr size_t kMaxNameBytes = 32;
constexpr size_t kMaxDeviceBytes = 24;
constexpr size_t kMaxSiteIdBytes = 24;
constexpr auto kLockPoll = std::chrono::milliseconds(50);

std::string usage_text() {
  return fmt::format(
      "Usage:\n"
      "  zorv --pelkat-user add <name> [--role full|rigs|finance] [--sites a,b|*] [--login {}] "
      "[--device <label>] [--host <name>]\n"
      "  zorv --pelkat-user revoke <name|id>     (a name revokes every device key of that "
      "person)\n"
      "  zorv --pelkat-user rotate <name|id> [--host <name>]\n"
      "  zorv --pelkat-user list\n"
      "\n"
      "Roles: full sees everything, rigs sees TRAVOSKA and farm state only, finance sees money "
      "and rig health (no trading detail).\n"
      "--login ties the key to one Tailscale login: it then works only through Tailscale Serve "
      "for that person.\n"
      "These commands only change zorv_pelkat_users.json; a running ZORV picks the change up "
      "within seconds.",
      kExampleLogin);
}

struct Options {
  std::optional<std::string> role, sites, login, device, host;
  bool key_given = false;
  std::string target;
};

// The option's value: the next argument when it is at most one character or no "--" option.
bool takes_value(const std::vector<std::string>& rest, size_t i) {
  if (i + 1 >= rest.size()) return false;
  const std::string& next = rest[i + 1];
  return next.size() <= 1 || !next.starts_with("--");
}

// Scans what follows the sub-command; a refusal is printed and its code returned.
std::optional<int> scan_options(const std::vector<std::string>& rest, Options& o,
                                std::string& out) {
  std::vector<std::string> words;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    std::optional<std::string>* slot = nullptr;
    if (a == "--role")
      slot = &o.role;
    else if (a == "--sites")
      slot = &o.sites;
    else if (a == "--login")
      slot = &o.login;
    else if (a == "--device")
      slot = &o.device;
    else if (a == "--host")
      slot = &o.host;
    if (slot) {
      if (!takes_value(rest, i)) {
        out += fmt::format("{}\n\n{}\n", fmt::format("{} needs a value.", a), usage_text());
        return 2;
      }
      *slot = rest[++i];
      continue;
    }
    if (a == "--key" || a == "--secret") {
      o.key_given = true;
      ++i;  // the would-be key is never looked at
      continue;
    }
    if (a.starts_with("--")) {
      out += fmt::format("{}\n\n{}\n", fmt::format("Unknown option {}.", a), usage_text());
      return 2;
    }
    words.push_back(a);
  }
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) o.target += ' ';
    o.target += words[i];
  }
  return std::nullopt;
}

bool is_key_id_text(std::string_view text) {
  return text.size() == kKeyIdLength && std::all_of(text.begin(), text.end(), [](char c) {
           return kKeyIdAlphabet.find(c) != std::string_view::npos;
         });
}

bool same_device(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return ascii_iequals(*a, *b);
}

std::string short_error_text(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = ascii_lower(text[0]);
  return text;
}

// The exclusive lock beside the users file, held from the read to the write. The file is
// removed again by the command that made it, so a finished command leaves the folder as it was.
class UsersFileLock {
 public:
  UsersFileLock() = default;
  UsersFileLock(const UsersFileLock&) = delete;
  UsersFileLock& operator=(const UsersFileLock&) = delete;
  ~UsersFileLock() { release(); }

  // Empty when taken; else the message to print.
  std::optional<std::string> take(const std::string& users_path, std::chrono::milliseconds wait) {
    path_ = users_path + ".lock";
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const std::string busy =
        fmt::format("Another zorv --pelkat-user is changing {}; try again. Nothing was changed.\n",
                    kUsersFileName);
    for (;;) {
      if (auto failed = open_file()) return failed;
      if (fd_ < 0) {  // made and removed by another command just now
        if (std::chrono::steady_clock::now() >= deadline) return busy;
        continue;
      }
      for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) break;
        const int err = errno;
        if (err != EWOULDBLOCK && err != EINTR) {
          release();
          return fmt::format("Could not lock {}: {}. Nothing was changed.\n", path_,
                             short_error_text(err));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          release();
          return busy;
        }
        std::this_thread::sleep_for(kLockPoll);
      }
      // A file its maker removed while this one waited locks nothing any more.
      struct stat held {
      }, named{};
      if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        return std::nullopt;
      created_ = false;
      release();
    }
  }

  void release() {
    if (fd_ >= 0) {
      // Removed while still locked, so no other command can lock this file after it is gone.
      if (created_) ::unlink(path_.c_str());
      ::close(fd_);  // closing drops the lock
    }
    fd_ = -1;
    created_ = false;
  }

 private:
  // Opens the lock file, making it when missing (created_ then set); fd_ stays -1 when another
  // command made it between the two tries. Else the message to print.
  std::optional<std::string> open_file() {
    created_ = false;
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT) {
      fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ >= 0) created_ = true;
      if (fd_ < 0 && errno == EEXIST) return std::nullopt;
    }
    if (fd_ < 0) {
      const int err = errno;
      return fmt::format("Could not open {}: {}. Nothing was changed.\n", path_,
                         short_error_text(err));
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      created_ = false;
      release();
      return fmt::format("Could not open {}: not a plain file. Nothing was changed.\n", path_);
    }
    return std::nullopt;
  }

  int fd_ = -1;
  bool created_ = false;
  std::string path_;
};

struct Context {
  const std::string& users_path;
  std::vector<DashboardUser>& users;
  const Options& options;
  bool shared_on;
  int64_t now;
  UsersFileLock& lock;
  std::string& out;
};

// The write, then the lock goes before anything slow (the Tailscale lookup) runs.
std::expected<void, std::string> write_and_unlock(Context& c) {
  auto written = write_users_file(c.users_path, c.users);
  c.lock.release();
  return written;
}

int run_add(Context& c) {
  const Options& o = c.options;
  const std::string& name = o.target;
  if (auto complaint = check_user_name(name)) {
    c.out += fmt::format("{}\n", *complaint);
    return 2;
  }
  DashboardRole role = DashboardRole::kFull;
  if (o.role) {
    const auto parsed = parse_role(*o.role);
    if (!parsed) {
      c.out += "--role must be full, rigs or finance.\n";
      return 2;
    }
    role = *parsed;
  }
  std::optional<std::vector<std::string>> sites;
  if (o.sites) {
    auto parsed = parse_sites_option(*o.sites);
    if (!parsed) {
      c.out += fmt::format("{}\n", parsed.error());
      return 2;
    }
    sites = std::move(*parsed);
  }
  std::optional<std::string> login;
  if (o.login) {
    if (!is_login_text(*o.login)) {
      c.out += fmt::format(
          "--login must be a Tailscale login such as {} (no spaces, up to {} characters).\n",
          kExampleLogin, kMaxLoginBytes);
      return 2;
    }
    login = ascii_lower(*o.login);
  }
  if (o.device && !is_device_label(*o.device)) {
    c.out +=
        fmt::format("--device may use letters, digits, spaces and . _ @ - (1 to {} characters).\n",
                    kMaxDeviceBytes);
    return 2;
  }
  for (const auto& u : c.users) {
    if (!u.revoked && ascii_iequals(u.name, name) && same_device(u.device, o.device)) {
      c.out += fmt::format(
          "{} already has a key{}. Use rotate for a new key, or --device <label> for another "
          "device.\n",
          name, o.device ? fmt::format(" for {}", *o.device) : std::string());
      return 2;
    }
  }
  if (c.users.size() >= kMaxDashboardUsers) {
    c.out += fmt::format("The users file is full ({} entries).\n", kMaxDashboardUsers);
    return 1;
  }
  std::optional<MadeDashboardKey> made;
  for (;;) {
    auto drawn = make_dashboard_key();
    if (!drawn) {
      c.out += fmt::format("Could not make a key: {}. No key was added.\n", drawn.error());
      return 1;
    }
    const bool taken = std::any_of(c.users.begin(), c.users.end(),
                                   [&](const DashboardUser& u) { return u.id == drawn->id; });
    if (!taken) {
      made = std::move(*drawn);
      break;
    }
  }
  const ParsedDashboardKey parsed = parse_dashboard_key(made->key);
  DashboardUser entry;
  entry.id = made->id;
  entry.name = name;
  entry.device = o.device;
  entry.role = role;
  entry.sites = std::move(sites);
  entry.login = std::move(login);
  entry.hash = dashboard_key_hash(parsed.id, parsed.secret);
  entry.created = c.now;
  c.users.push_back(entry);
  if (auto written = write_and_unlock(c); !written) {
    c.out += fmt::format("{}. No key was added.\n", written.error());
    return 1;
  }
  c.out += fmt::format("Link for {} ({}): {}\n", user_label(entry), role_name(entry.role),
                       key_link(o.host, made->key));
  c.out += fmt::format("This key is not shown again. Revoke with: zorv --pelkat-user revoke {}\n",
                       quote_if_spaced(name));
  c.out += fmt::format("(key id {})\n", entry.id);
  if (!c.shared_on)
    c.out += "The shared key is off (ZORV_PELKAT_SHARED=0): only named keys open PELKAT.\n";
  return 0;
}

int run_revoke(Context& c) {
  const std::string& target = c.options.target;
  const auto matches =
      trim_ws(target).empty() ? std::vector<size_t>{} : find_user_matches(c.users, target);
  if (matches.empty()) {
    c.out += fmt::format("No key named \"{}\". See: zorv --pelkat-user list\n", target);
    return 2;
  }
  std::vector<std::string> labels;
  for (size_t i : matches) {
    DashboardUser& u = c.users[i];
    if (u.revoked) continue;
    u.revoked = c.now;
    labels.push_back(user_label(u));
  }
  if (labels.empty()) {
    c.out += "That key was already revoked.\n";
    return 0;
  }
  if (auto written = write_and_unlock(c); !written) {
    c.out += fmt::format("{}. Nothing was revoked.\n", written.error());
    return 1;
  }
  std::string joined;
  for (const auto& l : labels) {
    if (!joined.empty()) joined += ", ";
    joined += l;
  }
  c.out += fmt::format(
      "Revoked: {}. A running ZORV refuses it within seconds; no restart needed.\n", joined);
  return 0;
}

int run_rotate(Context& c) {
  const std::string& target = c.options.target;
  std::vector<size_t> usable;
  for (size_t i : find_user_matches(c.users, target))
    if (!c.users[i].revoked) usable.push_back(i);
  if (usable.empty()) {
    c.out += fmt::format("No usable key named \"{}\". See: zorv --pelkat-user list\n", target);
    return 2;
  }
  if (usable.size() > 1) {
    c.out +=
        fmt::format("{} has {} device keys. Rotate one by its id (see zorv --pelkat-user list).\n",
                    target, usable.size());
    return 2;
  }
  DashboardUser& u = c.users[usable.front()];
  auto secret = make_key_secret();
  if (!secret) {
    c.out += fmt::format("Could not make a key: {}. The old key still works.\n", secret.error());
    return 1;
  }
  const std::string key = join_dashboard_key(u.id, *secret);
  insert_retired_hash(u, u.hash);
  u.hash = dashboard_key_hash(u.id, *secret);
  const DashboardUser entry = u;
  if (auto written = write_and_unlock(c); !written) {
    c.out += fmt::format("{}. The old key still works.\n", written.error());
    return 1;
  }
  c.out += fmt::format("Link for {} ({}): {}\n", user_label(entry), role_name(entry.role),
                       key_link(c.options.host, key));
  c.out += fmt::format(
      "This key is not shown again. The old key stops working within seconds. Revoke with: zorv "
      "--pelkat-user revoke {}\n",
      quote_if_spaced(entry.name));
  return 0;
}

constexpr std::string_view kListRow = "{:<10}  {:<24}  {:<7}  {:<12}  {:<24}  {:<16}  {:<16}  {}\n";

void list_row(std::string& out, std::string_view a, std::string_view b, std::string_view c,
              std::string_view d, std::string_view e, std::string_view f, std::string_view g,
              std::string_view h) {
  out += fmt::format(fmt::runtime(kListRow), a, b, c, d, e, f, g, h);
}

int run_list(Context& c, const std::vector<std::string>& access_logs) {
  const auto seen = last_seen_by_key(access_logs);
  const auto last_use = [&](const std::string& id) -> std::string {
    const auto it = seen.find(id);
    return it == seen.end() ? "-" : it->second;
  };
  list_row(c.out, "id", "name", "role", "sites", "login", "created", "revoked", "last seen");
  list_row(c.out, "owner", "owner (shared key)", "full", "*", "-", "-",
           c.shared_on ? "-" : "off (ZORV_PELKAT_SHARED=0)", last_use("owner"));
  for (const auto& u : c.users)
    list_row(c.out, u.id, user_label(u), role_name(u.role), sites_text(u.sites),
             u.login ? *u.login : "-", format_list_time(u.created),
             u.revoked ? format_list_time(*u.revoked) : "-", last_use(u.id));
  if (c.users.empty())
    c.out += "No named keys yet. Add one with: zorv --pelkat-user add <name> --role rigs\n";
  return 0;
}

}  // namespace

std::optional<std::string> check_user_name(std::string_view name) {
  if (!is_name_label(name))
    return fmt::format("A name may use letters, digits, spaces and . _ @ - (1 to {} characters).",
                       kMaxNameBytes);
  if (ascii_iequals(trim_ws(name), "owner"))
    return "\"owner\" is the name of the shared key. Pick another name.";
  if (is_key_id_text(name))
    return "That name looks like a key id, which would make revoke ambiguous. Pick another name.";
  return std::nullopt;
}

std::expected<std::optional<std::vector<std::string>>, std::string> parse_sites_option(
    std::string_view value) {
  if (trim_ws(value) == "*") return std::optional<std::vector<std::string>>{};
  std::vector<std::string> ids;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view piece = trim_ws(value.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    if (!is_site_id(piece))
      return std::unexpected(
          fmt::format("\"{}\" is not a site id (lowercase letters, digits and -, up to {}).", piece,
                      kMaxSiteIdBytes));
    if (std::find(ids.begin(), ids.end(), piece) == ids.end()) ids.emplace_back(piece);
  }
  if (ids.empty()) return std::unexpected("--sites needs site ids separated by commas, or *.");
  return std::optional<std::vector<std::string>>(std::move(ids));
}

std::vector<size_t> find_user_matches(const std::vector<DashboardUser>& users,
                                      std::string_view target) {
  const std::string_view t = trim_ws(target);
  const std::string lower = ascii_lower(t);
  for (size_t i = 0; i < users.size(); ++i)
    if (users[i].id == lower) return {i};
  std::vector<size_t> out;
  for (size_t i = 0; i < users.size(); ++i)
    if (!users[i].revoked && ascii_iequals(users[i].name, t)) out.push_back(i);
  return out;
}

std::string format_list_time(int64_t unix_seconds) {
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z
  if (unix_seconds < -62'167'219'200 || unix_seconds > 253'402'300'799) return "?";
  const CivilDateTime t = civil_from_unix(unix_seconds);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t.date.year, t.date.month, t.date.day, t.hour,
                     t.minute);
}

std::map<std::string, std::string> last_seen_by_key(const std::vector<std::string>& files) {
  std::map<std::string, std::string> seen;
  for (const auto& path : files) {
    const auto text = read_file(path, kAccessLogReadMaxBytes);
    if (!text) continue;
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      std::string_view line(text->data() + start, end - start);
      start = end + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      const auto json = parse_json(line);
      if (!json || !json->is_object()) continue;
      const Json* user = json_get(*json, "user");
      const Json* ts = json_get(*json, "ts");
      if (!user || !ts || !user->is_string() || !ts->is_string()) continue;
      const auto& when = ts->get_ref<const std::string&>();
      if (when.size() > 40) continue;
      auto& best = seen[user->get<std::string>()];
      if (when > best) best = when;
    }
  }
  return seen;
}

std::string key_link(const std::optional<std::string>& host, std::string_view key) {
  const uint16_t port = dashboard_port_setting();
  const auto fleet = env_get("ZORV_FLEET");
  const bool fleet_on = !(fleet && trim_ws(*fleet) == "0");
  const std::string_view page =
      fleet_on && file_exists(std::string(kFleetFile)) ? std::string_view("/fleet") : "/";
  const std::optional<std::string> name = host ? host : tailscale_self_name();
  return dashboard_link(name, port, key, page);
}

std::string quote_if_spaced(std::string_view name) {
  if (name.find(' ') != std::string_view::npos) return fmt::format("\"{}\"", name);
  return std::string(name);
}

void insert_retired_hash(DashboardUser& user, const Sha256Digest& hash) {
  user.retired.insert(user.retired.begin(), hash);
  if (user.retired.size() > kMaxRetiredHashes) user.retired.resize(kMaxRetiredHashes);
}

int user_cli(const std::vector<std::string>& args, const std::string& users_path,
             const std::vector<std::string>& access_logs, bool shared_key_on, std::string& out,
             std::chrono::milliseconds lock_wait) {
  if (args.empty()) {
    out += usage_text() + "\n";
    return 2;
  }
  const std::string& sub = args.front();
  Options options;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (auto refused = scan_options(rest, options, out)) return *refused;
  if (options.key_given) {
    out +=
        "PELKAT keys are made by ZORV only, so each one is long and random. Leave out --key; "
        "ZORV prints the new key once.\n";
    return 2;
  }
  UsersFileLock lock;
  if (sub == "add" || sub == "revoke" || sub == "rotate") {
    if (auto busy = lock.take(users_path, lock_wait)) {
      out += *busy;
      return 1;
    }
  }
  std::vector<DashboardUser> users;
  struct stat st {};
  if (::lstat(users_path.c_str(), &st) == 0 || errno != ENOENT) {
    auto read = read_users_file(users_path);
    if (!read) {
      out += fmt::format(
          "{} {}. No named key works until it is fixed or moved away (the shared key still "
          "works). Nothing was changed.\n",
          kUsersFileName, read.error());
      return 1;
    }
    users = std::move(*read);
  }
  Context c{users_path, users, options, shared_key_on, now_unix(), lock, out};
  if (sub == "add") return run_add(c);
  if (sub == "revoke") return run_revoke(c);
  if (sub == "rotate") return run_rotate(c);
  if (sub == "list") return run_list(c, access_logs);
  out += usage_text() + "\n";
  return 2;
}

int run_user_command(const std::vector<std::string>& args) {
  const auto at = std::find(args.begin(), args.end(), "--pelkat-user");
  const std::vector<std::string> rest =
      at == args.end() ? std::vector<std::string>{} : std::vector<std::string>(at + 1, args.end());
  const auto shared = env_get("ZORV_PELKAT_SHARED");
  const bool shared_on = !(shared && trim_ws(*shared) == "0");
  std::string out;
  const int code =
      user_cli(rest, std::string(kUsersFileName),
               {std::string(kAccessLogFile), std::string(kLegacyAccessLogFile)}, shared_on, out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return code;
}

int command_pelkat_user(const Args& args) { return run_user_command(args); }

}  // namespace zorv
