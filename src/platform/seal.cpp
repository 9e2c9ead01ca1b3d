#include "platform/seal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "platform/env.hpp"

namespace zorv {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr unsigned char kBlobVersion = 1;

// Key bytes that are wiped when they go out of scope.
struct SealKey {
  std::array<unsigned char, kKeySize> bytes{};
  ~SealKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool read_exact(int fd, unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_exact(int fd, const unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads an existing key. A key file that is not a plain file of exactly 32 bytes is refused and
// left alone: replacing it would make every blob sealed under it unreadable.
enum class KeyRead { kOk, kMissing, kBad };
KeyRead read_key(const std::string& path, SealKey& key) {
  // Non-blocking: a FIFO in the key's place is refused below, never waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? KeyRead::kMissing : KeyRead::kBad;
  struct stat st {};
  // A key other accounts could read or swap is no key: it is refused, never used.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<size_t>(st.st_size) == kKeySize && (st.st_mode & 077) == 0 &&
            st.st_uid == ::geteuid() && read_exact(fd, key.bytes.data(), kKeySize);
  ::close(fd);
  return ok ? KeyRead::kOk : KeyRead::kBad;
}

void sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Creates the key beside its final name and links it into place, so a concurrent reader never
// sees a half-written key and two first starts agree on one key.
bool create_key(const std::string& dir, const std::string& path) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const std::string tmp = fmt::format("{}.{}.new", path, ::getpid());
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  SealKey fresh;
  bool ok = ::fchmod(fd, 0600) == 0 && RAND_bytes(fresh.bytes.data(), kKeySize) == 1 &&
            write_exact(fd, fresh.bytes.data(), kKeySize) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(tmp.c_str());
  if (ok) sync_dir(dir);
  return ok;
}

std::optional<std::string> key_dir() {
  auto home = account_home_dir();
  if (!home) return std::nullopt;
  return *home + "/.zorv";
}

// The key folder must be this account's own, closed to others, and not a link.
bool key_dir_is_private(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
}

bool load_key(bool create, SealKey& key) {
  auto dir = key_dir();
  if (!dir) return false;
  if (!key_dir_is_private(*dir)) return false;
  const std::string path = *dir + "/seal.key";
  switch (read_key(path, key)) {
    case KeyRead::kOk:
      return true;
    case KeyRead::kBad:
      return false;
    case KeyRead::kMissing:
      break;
  }
  if (!create || !create_key(*dir, path)) return false;
  return read_key(path, key) == KeyRead::kOk;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Fetched once: handing EVP_aes_256_gcm() to an init looks the cipher up among the providers
// again each time. Kept for the whole run; none when no provider has it.
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::optional<std::string> account_seal_problem() {
  auto dir = key_dir();
  if (!dir) return std::string("this account has no home folder for the seal key");
  if (!key_dir_is_private(*dir))
    return fmt::format("the seal key folder {} is open to other accounts (or not a folder)", *dir);
  const std::string path = *dir + "/seal.key";
  SealKey key;
  if (read_key(path, key) == KeyRead::kBad)
    return fmt::format("the seal key {} is open to other accounts or damaged, so it is not used",
                       path);
  return std::nullopt;
}

std::optional<std::string> account_home_dir() {
  if (auto home = env_get("HOME"); home && !home->empty()) return home;
  // The demo starts the engine with a cleared environment, so HOME may be missing.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<std::string> account_seal_key_path() {
  auto dir = key_dir();
  if (!dir) return std::nullopt;
  return *dir + "/seal.key";
}

namespace {

std::optional<std::string> seal_with(const SealKey& key, std::string_view plain,
                                     std::string_view associated) {
  std::array<unsigned char, kNonceSize> nonce{};
  if (RAND_bytes(nonce.data(), kNonceSize) != 1) return std::nullopt;

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  std::string blob(1 + kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kBlobVersion;
  std::copy(nonce.begin(), nonce.end(), out + 1);
  unsigned char* cipher = out + 1 + kNonceSize;
  int len = 0;
  int total = 0;
  if (!aes_256_gcm() ||
      EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(associated),
                        static_cast<int>(associated.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes_of(plain), static_cast<int>(plain.size())) !=
          1)
    return std::nullopt;
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + total, &len) != 1) return std::nullopt;
  total += len;
  if (static_cast<size_t>(total) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + total) != 1)
    return std::nullopt;
  return blob;
}

bool is_blob_size_ok(std::string_view blob, std::string_view associated) {
  return blob.size() >= 1 + kNonceSize + kTagSize && blob.size() <= INT_MAX / 2 &&
         associated.size() <= INT_MAX;
}

// The blob's size and version were checked.
std::optional<std::string> open_with(const SealKey& key, std::string_view blob,
                                     std::string_view associated) {
  const unsigned char* in = bytes_of(blob);
  const unsigned char* nonce = in + 1;
  const unsigned char* cipher = in + 1 + kNonceSize;
  const size_t cipher_size = blob.size() - 1 - kNonceSize - kTagSize;
  std::array<unsigned char, kTagSize> tag{};
  std::copy(cipher + cipher_size, cipher + cipher_size + kTagSize, tag.begin());

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  int total = 0;
  bool ok = aes_256_gcm() &&
            EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(associated),
                              static_cast<int>(associated.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(cipher_size)) == 1;
  total = len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), out + total, &len) == 1;
  if (!ok) {
    // Whatever was decrypted before the tag check failed must not linger.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace

std::optional<std::string> seal_for_account(std::string_view plain, std::string_view associated) {
  if (plain.size() > INT_MAX / 2 || associated.size() > INT_MAX) return std::nullopt;
  SealKey key;
  if (!load_key(true, key)) return std::nullopt;
  return seal_with(key, plain, associated);
}

std::optional<std::string> open_for_account(std::string_view blob, std::string_view associated) {
  if (!is_blob_size_ok(blob, associated) || bytes_of(blob)[0] != kBlobVersion) return std::nullopt;
  SealKey key;
  if (!load_key(false, key)) return std::nullopt;
  return open_with(key, blob, associated);
}

std::optional<std::string> seal_checked_for_account(std::string_view plain,
                                                    std::string_view associated) {
  if (plain.size() > INT_MAX / 2 || associated.size() > INT_MAX) return std::nullopt;
  SealKey key;
  if (!load_key(true, key)) return std::nullopt;
  auto blob = seal_with(key, plain, associated);
  if (!blob) return std::nullopt;
  auto opened = open_with(key, *blob, associated);
  const bool same = opened && *opened == plain;
  if (opened) OPENSSL_cleanse(opened->data(), opened->size());
  if (!same) return std::nullopt;
  return blob;
}

}  // namespace zorv
