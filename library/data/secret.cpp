/*
 * Keeps a per-user store key and uses it to protect values with AES-256-GCM. UserKeyStore looks
 * for the key in the desktop Secret Service when that is enabled and a session bus is reachable,
 * and otherwise in a hex key file. Create makes a random key and writes the file only when the
 * Secret Service cannot take the key. Every Secret Service call goes through SecretCalls, which
 * runs it on a task of its own under a time bound. seal and open frame a value as magic, nonce,
 * ciphertext and tag, and bind a context string as authenticated data, so a value sealed for one
 * context fails to open under another.
 */
#include "library/data/secret.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>

#include "base/thread_annotations.h"
#include "lib/log.h"
#include "lib/task.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace tessor::data::secret {

namespace {

// The first byte is one MessagePack never uses, so a protected value cannot be taken for a
// plain record and the other way round.
constexpr std::string_view kMagic{"\xc1TS1", 4};
// A sealed value is at least 4 + 12 + 16 = 32 bytes, the length of an empty plain value. isSealed
// checks for this length.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using platform::errnoError;
using platform::UniqueFd;

// Each byte becomes two lowercase digits, high nibble first, so byte 0xa7 gives "a7".
std::string toHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Trailing newlines, carriage returns and spaces are trimmed first, because writeKeyFile ends the
// file with "\n". Only exactly twice kKeySize digits, in either case, are accepted. Anything else
// gives nullopt.
std::optional<std::string> fromHex(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (text.size() != kKeySize * 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(kKeySize, '\0');
  for (size_t i = 0; i < kKeySize; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "4" and "f" give hi 4 and lo 15, which make the byte 0x4f.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// RAND_bytes returns 1 only on success, so any other value is an error.
Result<std::string> randomKey() {
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
    return Error("no random bytes for a key");
  return key;
}

// ---- Secret Service --------------------------------------------------------------------------

const SecretSchema* schema() {
  // Built once by a thread-safe static initialiser and never freed. The value-initialised struct
  // leaves the later attribute entries empty, and that ends the attribute list.
  static const SecretSchema* s = [] {
    auto* sc = new SecretSchema{};
    sc->name = "org.tessoruploader.StoreKey";
    sc->flags = SECRET_SCHEMA_NONE;
    sc->attributes[0].name = "application";
    sc->attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    sc->attributes[1].name = "purpose";
    sc->attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return sc;
  }();
  return s;
}

// Whether a session bus can be reached without starting one: libsecret would otherwise try to
// autolaunch a bus, which may wait or spawn processes.
std::optional<std::string> noSessionBus() {
  // The optional is inverted: nullopt means a bus is available, and a string gives the reason it
  // is not. A non-empty address is accepted without checking it. Otherwise a socket at
  // $XDG_RUNTIME_DIR/bus must exist.
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    struct stat st {};
    std::string bus = std::string(runtime) + "/bus";
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return std::nullopt;
  }
  return std::string("no session bus");
}

// Libsecret calls, each on a task of its own and waited for at most a bound. A call not done by
// then is cancelled and waited for a little longer; should it still not return, its task is kept
// here until it does, and awaited when the calls go. The caller is never held longer than the
// bound, and no call outlives the key store that made it.
class SecretCalls {
 public:
  template <typename T>
  Result<T> run(std::chrono::milliseconds limit, std::function<Result<T>(GCancellable*)> call) {
    // Both the task and the caller hold this state through a shared_ptr. A call that ends after
    // the caller has given up therefore still writes into live memory.
    struct Shared {
      Mutex mu;
      std::condition_variable cv;
      bool done GUARDED_BY(mu) = false;
      std::optional<Result<T>> result GUARDED_BY(mu);
      GCancellable* cancel = g_cancellable_new();
      ~Shared() { g_object_unref(cancel); }
    };
    auto sh = std::make_shared<Shared>();
    tasks_.start("secret-service", [sh, call = std::move(call)] {
      Result<T> r = call(sh->cancel);
      MutexLock lock(sh->mu);
      sh->result.emplace(std::move(r));
      sh->done = true;
      sh->cv.notify_all();
    });
    MutexLock lock(sh->mu);
    auto done = [&]() REQUIRES(sh->mu) { return sh->done; };
    // wait_for with a predicate returns false only if done is still false at the deadline. The
    // caller waits at most limit plus one second in all.
    if (!sh->cv.wait_for(lock.native(), limit, done)) {
      g_cancellable_cancel(sh->cancel);
      // A call past its bound stays with the key store, which joins it when it goes.
      if (!sh->cv.wait_for(lock.native(), std::chrono::seconds(1), done))
        return Error("Secret Service did not answer in time");
    }
    // done is set only after result is set, so result holds a value here.
    return std::move(*sh->result);
  }

 private:
  TaskGroup tasks_;  // joined when the calls go
};

// Takes ownership of e and frees it. A null e gives "unknown error".
Error gerror(GError* e, std::string_view what) {
  Error out(fmt::format("{}: {}", what, e ? e->message : "unknown error"));
  if (e) g_error_free(e);
  return out;
}

Result<std::optional<std::string>> secretLookup(SecretCalls& calls, std::chrono::milliseconds limit) {
  // No stored item gives an empty optional rather than an error. A malformed hex value is an
  // error.
  return calls.run<std::optional<std::string>>(limit, [](GCancellable* cancel) -> Result<std::optional<std::string>> {
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), cancel, &err, "application", "tessoruploader", "purpose",
                                            "store-key", nullptr);
    if (err != nullptr) return gerror(err, "Secret Service lookup");
    if (pw == nullptr) return std::optional<std::string>();
    auto key = fromHex(pw);
    secret_password_free(pw);
    if (!key) return Error("Secret Service holds a damaged store key");
    return std::optional<std::string>(*key);
  });
}

Status secretStore(SecretCalls& calls, std::chrono::milliseconds limit, const std::string& key) {
  // The hex text is captured by value, so the task keeps its own copy even after run has returned
  // on timeout.
  auto r = calls.run<bool>(limit, [hex = toHex(key)](GCancellable* cancel) -> Result<bool> {
    GError* err = nullptr;
    gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Tessor Uploader store key", hex.c_str(),
                                   cancel, &err, "application", "tessoruploader", "purpose", "store-key", nullptr);
    if (err != nullptr) return gerror(err, "Secret Service store");
    if (!ok) return Error("Secret Service store: refused");
    return true;
  });
  TRY(r);
  return Status::Ok();
}

// ---- key file --------------------------------------------------------------------------------

Result<std::optional<std::string>> readKeyFile(const std::string& path) {
  // Without waiting: a FIFO in its place must not hold the start.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  // A missing file is not an error: the empty optional tells the caller that no key exists yet.
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error::wrap("could not open key file", errnoError("open", path));
  }
  struct stat st {};
  // The type and size checks run on the opened descriptor, so they apply to the same file that is
  // read. O_NOFOLLOW has already refused a symlink.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096)
    return Error(fmt::format("key file {} is not a small regular file", path));
  std::string text(static_cast<size_t>(st.st_size), '\0');
  // One read must return the whole size. A short read is an error.
  ssize_t n = ::read(fd.get(), text.data(), text.size());
  fd.reset();
  if (n != static_cast<ssize_t>(text.size())) return Error(fmt::format("could not read key file {}", path));
  auto key = fromHex(text);
  if (!key) return Error(fmt::format("key file {} is damaged", path));
  return std::optional<std::string>(*key);
}

// Writes the key to a private temporary file and links it into place, so that the key file is
// either absent or whole, and a key written meanwhile by someone else is never replaced.
Result<std::string> writeKeyFile(const std::string& path, const std::string& key) {
  std::string dir(platform::dirName(path));
  TRY(platform::makeDirs(dir.empty() ? "." : dir, 0700));
  std::string tmpl = path + ".XXXXXX";
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return Error::wrap("could not make key file", errnoError("mkostemp", tmpl));
  std::string text = toHex(key) + "\n";
  // The fsync comes before the link, so the final name never points at content that is not yet on
  // disk.
  bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd.get()) == 0;
  int err = errno;
  fd.reset();
  if (!ok) {
    ::unlink(tmpl.c_str());
    return Error::wrap("could not write key file", errnoError("write", tmpl, err));
  }
  // Unlike rename, link fails with EEXIST when the path exists. The temporary name is removed
  // either way.
  int rc = ::link(tmpl.c_str(), path.c_str());
  err = errno;
  ::unlink(tmpl.c_str());
  if (rc != 0) {
    if (err != EEXIST) return Error::wrap("could not write key file", errnoError("link", path, err));
    // Another writer won the race, so its key is returned. Both processes then use the same key.
    ASSIGN_OR_RETURN(auto existing, readKeyFile(path));
    if (!existing) return Error("key file vanished");
    return *existing;
  }
  return key;
}

class UserKeyStore final : public KeyStore {
 public:
  explicit UserKeyStore(UserKeyStoreOptions o) : o_(std::move(o)) {}

  // The Secret Service is tried first. A found key is returned at once. A missing key or a failed
  // lookup falls back to the key file, and a failure is logged only at info level.
  Result<std::optional<std::string>> Load() override {
    if (auto why = secretServiceUnavailable(); !why) {
      auto r = secretLookup(calls_, o_.secretServiceTimeout);
      if (r.ok() && *r) return r;
      if (!r.ok()) log::info("{}", r.error().message());
    }
    ASSIGN_OR_RETURN(auto path, keyFile());
    return readKeyFile(path);
  }

  // The key returned can differ from the random one when another process linked its key file
  // first.
  Result<std::string> Create() override {
    ASSIGN_OR_RETURN(auto key, randomKey());
    std::string why;
    if (auto none = secretServiceUnavailable(); !none) {
      Status st = secretStore(calls_, o_.secretServiceTimeout, key);
      if (st.ok()) return key;
      why = st.error().message();
    } else {
      why = *none;
    }
    ASSIGN_OR_RETURN(auto path, keyFile());
    log::warning("no Secret Service ({}); the store key is kept in {}", why, path);
    return writeKeyFile(path, key);
  }

 private:
  // Returns the reason the Secret Service is not used, or nullopt when it may be tried.
  std::optional<std::string> secretServiceUnavailable() const {
    if (!o_.useSecretService) return std::string("not used");
    return noSessionBus();
  }
  Result<std::string> keyFile() const {
    if (!o_.keyFile.empty()) return o_.keyFile;
    return defaultKeyFile();
  }

  UserKeyStoreOptions o_;
  // Declared last, so it is destroyed first, and joins any late calls while o_ still exists.
  SecretCalls calls_;
};

}  // namespace

// A relative XDG_CONFIG_HOME is ignored. For example, HOME=/home/u gives
// /home/u/.config/tessoruploader/store.key.
Result<std::string> defaultKeyFile() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    auto home = platform::homeDir();
    if (!home) return Error("no home folder for the key file");
    base = *home + "/.config";
  }
  return base + "/tessoruploader/store.key";
}

std::shared_ptr<KeyStore> NewUserKeyStore(UserKeyStoreOptions options) {
  return std::make_shared<UserKeyStore>(std::move(options));
}

// Checks only the prefix and the minimum length. Authenticity is checked by open.
bool isSealed(std::string_view value) {
  return value.size() >= kMagic.size() + kNonceSize + kTagSize && value.substr(0, kMagic.size()) == kMagic;
}

namespace {

// Frees the context on every return path. c can be null, which callers check.
struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Output layout: magic, then nonce, then ciphertext, then tag. A 10-byte value gives 4 + 12 + 10 +
// 16 = 42 bytes.
Result<std::string> seal(std::string_view key, std::string_view plain, std::string_view context) {
  if (key.size() != kKeySize) return Error("wrong key size");
  std::string out(kMagic);
  std::string nonce(kNonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1)
    return Error("no random bytes for a nonce");
  out += nonce;
  CipherCtx ctx;
  int len = 0;
  // The magic is authenticated along with the context, so a changed prefix or a different context
  // fails in open.
  std::string aad = std::string(kMagic) + std::string(context);
  if (!ctx.c || EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.c, nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1)
    return Error("could not encrypt");
  size_t at = out.size();
  // GCM ciphertext is as long as the plaintext, so the tag is written right after it at dst +
  // plain.size().
  out.resize(at + plain.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  if (EVP_EncryptUpdate(ctx.c, dst, &len, u(plain), static_cast<int>(plain.size())) != 1)
    return Error("could not encrypt");
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.c, dst + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plain.size()) != 1)
    return Error("could not encrypt");
  return out;
}

Result<std::string> open(std::string_view key, std::string_view sealed, std::string_view context) {
  if (key.size() != kKeySize) return Error("wrong key size");
  if (!isSealed(sealed)) return Error("not a protected value");
  std::string_view nonce = sealed.substr(kMagic.size(), kNonceSize);
  std::string_view body = sealed.substr(kMagic.size() + kNonceSize);
  // The ciphertext may be empty. isSealed has guaranteed that the body holds at least the tag.
  std::string_view cipher = body.substr(0, body.size() - kTagSize);
  std::string tag(body.substr(body.size() - kTagSize));
  std::string aad = std::string(kMagic) + std::string(context);
  CipherCtx ctx;
  int len = 0;
  std::string out(cipher.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // The expected tag must be set before DecryptFinal, which compares it with the tag computed over
  // the authenticated data and the ciphertext.
  if (!ctx.c || EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.c, nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.c, dst, &len, u(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return Error("could not decrypt");
  int fin = 0;
  // This is where authentication fails. The decrypted bytes in out are discarded and never
  // returned.
  if (EVP_DecryptFinal_ex(ctx.c, dst + len, &fin) != 1)
    return Error("could not decrypt: the value was altered or the key differs");
  return out;
}

}  // namespace tessor::data::secret
