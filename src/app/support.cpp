#include "app/support.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "core/commands.hpp"
#include "core/events_log.hpp"
#include "core/hosts.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "present/snapshot.hpp"
#include "records/safety.hpp"
#include "venues/markets.hpp"

namespace zorv {

namespace {

constexpr size_t kEventLines = 12;
constexpr size_t kEventLineChars = 160;
constexpr std::string_view kMailBodyNote =
    "\n... (full details in zorv_support.txt - please attach it)";

bool has_ascii_digit(std::string_view word) {
  for (char c : word)
    if (c >= '0' && c <= '9') return true;
  return false;
}

bool is_base58(char c) {
  if (c >= '1' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return c != 'l';
  if (c >= 'A' && c <= 'Z') return c != 'I' && c != 'O';
  return false;
}

// A word that reads as a Bitcoin address: bech32 ("bc1" and 11 to 71 letters or digits) or a
// legacy base58 address ("1" or "3" and 25 to 34 base58 characters).
bool looks_like_btc_address(std::string_view word) {
  while (!word.empty() && std::string_view(",.;:)]}\"'").find(word.back()) != word.npos)
    word.remove_suffix(1);
  while (!word.empty() && std::string_view("([{\"'").find(word.front()) != word.npos)
    word.remove_prefix(1);
  const std::string lower = ascii_lower(word);
  if ((lower.starts_with("bc1") || lower.starts_with("tb1")) && word.size() >= 14 &&
      word.size() <= 74) {
    for (char c : lower)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
  }
  if ((word.front() == '1' || word.front() == '3') && word.size() >= 26 && word.size() <= 35) {
    bool letter = false;
    for (char c : word) {
      if (!is_base58(c)) return false;
      letter = letter || (c > '9');
    }
    return letter;
  }
  return false;
}

// "k=" values (the dashboard's key in a link) are replaced up to the next "&".
std::string mask_key_values(std::string_view word) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = word.find("k=", pos);
    if (at == std::string_view::npos) break;
    out.append(word.substr(pos, at + 2 - pos));
    size_t end = word.find('&', at + 2);
    if (end == std::string_view::npos) end = word.size();
    if (end > at + 2) out += "…";
    pos = end;
  }
  out.append(word.substr(pos));
  return out;
}

std::string redact_word(std::string_view word, bool balance_line) {
  if (word.size() >= 4 && ascii_lower(word.substr(0, 3)) == "krx") {
    const size_t dot = word.find('.');
    return "krx…" + std::string(dot == std::string_view::npos ? "" : word.substr(dot));
  }
  if (word.find("k=") != std::string_view::npos) return mask_key_values(word);
  if (looks_like_btc_address(word)) return "…";
  if (balance_line && has_ascii_digit(word)) {
    std::string out(word);
    for (char& c : out)
      if (c >= '0' && c <= '9') c = '#';
    return out;
  }
  return std::string(word);
}

std::string kill_switch_text() {
  auto text = read_file(std::string(kKillFlagFile), kStateFileMaxBytes);
  if (!text || !is_valid_utf8(*text)) return std::string();
  return std::string(trim_ws(*text));
}

}  // namespace

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string redact_line(std::string_view line) {
  const bool balance_line = ascii_lower(line).find("balance") != std::string::npos;
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t blank = line.find(' ', pos);
    const std::string_view word =
        line.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos);
    out += redact_word(word, balance_line);
    if (blank == std::string_view::npos) break;
    out.push_back(' ');
    pos = blank + 1;
  }
  return out;
}

std::vector<std::string> last_event_lines() {
  std::vector<std::string> lines;
  auto text = read_file(kEventsLogFile, kRecordFileMaxBytes);
  if (!text || !is_valid_utf8(*text)) return lines;
  std::string_view rest = *text;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  while (!rest.empty() && lines.size() < kEventLines) {
    const size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(redact_line(cut_chars(line, kEventLineChars)));
    if (nl == std::string_view::npos) break;
  }
  return lines;
}

std::string support_mail_body(std::string_view body) {
  if (body.size() <= kSupportMailBodyMax) return std::string(body);
  // The start of the last character that begins before byte 1,600.
  size_t cut = kSupportMailBodyMax - 1;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + std::string(kMailBodyNote);
}

void write_support() {
  const bool killed =
      file_size(std::string(kKillFlagFile)).has_value() || file_exists(std::string(kKillFlagFile));
  const std::vector<std::string> events = last_event_lines();
  const MarketModes modes = load_market_modes();

  std::string event_text;
  for (const std::string& line : events) {
    if (!event_text.empty()) event_text.push_back('\n');
    event_text += line;
  }
  if (event_text.empty()) event_text = "(none)";
  const std::string kill = killed ? kill_switch_text() : std::string("armed");
  const std::string diagnostics = fmt::format(
      "ZORV Raduz 1.10.2 · linux x86_64\nMarkets: {}\nKill switch: {}\n\nLast events (newest "
      "first):\n{}",
      market_modes_line(modes), kill, event_text);
  const std::string body = fmt::format(
      "Hi Dalvec Quillmont,\n\n(describe what you need here)\n\n---- diagnostics (no keys, "
      "balances or addresses) ----\n{}",
      diagnostics);
  const std::string subject = fmt::format("{}ZORV support · v1.10.2", killed ? "URGENT · " : "");
  (void)write_through_tmp(kSupportFile,
                          fmt::format("To: {}\nSubject: {}\n\n{}\n", kSupportEmail, subject, body));

  const std::string link = fmt::format("mailto:{}?subject={}&body={}", kSupportEmail,
                                       url_encode(subject), url_encode(support_mail_body(body)));
  const bool opened = start_detached({"xdg-open", link}, minimal_environment()).has_value();
  fmt::print("Support details written to zorv_support.txt\n");
  if (opened)
    fmt::print("Your e-mail app is opening a message to {} - add what you need and send it.\n",
               kSupportEmail);
  else
    fmt::print("Couldn't open an e-mail app: send zorv_support.txt to {}.\n", kSupportEmail);
  std::fflush(stdout);
}

int command_support(const Args&) {
  write_support();
  return 0;
}

}  // namespace zorv
