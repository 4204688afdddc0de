/*
 * Reads secrets from files and from the environment into Secret values. It reports whether a
 * secret file can be read by users other than its owner and group, and it derives TURN REST API
 * time-limited credentials. A credential's password is HMAC-SHA1 over the user name, keyed by the
 * shared secret, then encoded as Base64. Every error text names its file through fileName, so
 * password files and secret files are reported alike. Buffers and hash state that touch secret
 * bytes are covered by scoped WipeOnExit guards, so they are wiped on error returns too.
 */
#include "internal/check/credentials/credentials.h"

#include <nettle/base64.h>
#include <nettle/hmac.h>
#include <nettle/sha1.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "internal/check/files/files.h"

namespace credentials {

using errors::NewError;
using errors::WrapError;

namespace {

// These fixed texts are compared word for word by the tests.
constexpr std::string_view emptySharedSecretText = "shared secret is empty";
constexpr std::string_view emptySeparatorText = "separator is empty";
constexpr std::string_view expiryOutOfRangeText = "expiry out of range";

// "password file /x": how every text names a secret file.
std::string fileName(FileKind kind, std::string_view path) {
  // Only Password reads "password file"; every other kind, which here means SharedSecret, reads
  // "secret file".
  std::string out = kind == FileKind::Password ? "password file " : "secret file ";
  out += path;
  return out;
}

using secret::WipeOnExit;

std::optional<Secret> fromVariable(const Lookup& lookup, const char* name) {
  const char* value = lookup(name);
  // An unset variable (nullptr) and an empty value both count as absent. Any other value is kept
  // exactly, with no trimming.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return Secret(value);
}

}  // namespace

errors::Expected<Secret> ReadSecretFile(FileKind kind, const std::string& path) {
  const std::string file = fileName(kind, path);
  // One byte past the limit is enough to know the file is too large.
  std::array<char, MaxFileSize + 1> buf;
  // The guard covers the whole array, not just the bytes read, since the length of the read is not
  // known yet.
  WipeOnExit wipeBuf(buf.data(), buf.size());
  // The buffer holds at most 4097 bytes, so even a 1 MiB file yields at most 4097. A count above
  // MaxFileSize can only mean the file had more.
  auto read = files::ReadInto(path, buf);
  if (!read) return WrapError("read " + file, read.Err());
  const std::size_t have = *read;
  // The trailing newline counts toward the limit. For example, 4096 bytes followed by "\n" make
  // 4097, and the file is refused.
  if (have > MaxFileSize) return NewError(file + " is larger than " + std::to_string(MaxFileSize) + " bytes");

  std::string_view contents(buf.data(), have);
  // Exactly one terminator is removed. "\r\n" is tested before "\n" so that "a\r\n" loses both
  // bytes. A file ending "\n\r" keeps everything, because it ends in CR.
  if (contents.ends_with("\r\n")) {
    contents.remove_suffix(2);
  } else if (contents.ends_with('\n')) {
    contents.remove_suffix(1);
  }
  // A file holding only "\n" or only "\r\n" becomes empty here and is refused.
  if (contents.empty()) return NewError(file + " is empty");
  // The Secret must own its bytes, because buf is wiped as soon as this function returns.
  return Secret(contents);
}

errors::Expected<bool> ReadableByOthers(FileKind kind, const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so the mode judged is that of the file a link points to, never
  // the link's own.
  if (::stat(path.c_str(), &st) != 0) {
    return WrapError("check permissions of " + fileName(kind, path), errors::SystemError(errno));
  }
  // Only the others-read bit counts. A mode such as 0640 gives false.
  return (st.st_mode & S_IROTH) != 0;
}

std::string ReadableWarning(FileKind kind, std::string_view path) {
  return fileName(kind, path) + " is readable by others";
}

EnvironmentSecrets ReadEnvironment(const Lookup& lookup) {
  EnvironmentSecrets out;
  // The password is looked up first, then the shared secret; the tests check this order.
  out.password = fromVariable(lookup, PasswordVariable);
  out.sharedSecret = fromVariable(lookup, SecretVariable);
  return out;
}

errors::Expected<RESTCredentials> NewRESTCredentials(const Secret& sharedSecret, std::string_view user,
                                                     std::chrono::system_clock::time_point now,
                                                     std::chrono::seconds ttl, std::string_view separator) {
  // Both checks come before any time arithmetic or hashing.
  if (sharedSecret.Empty()) return NewError(std::string(emptySharedSecretText));
  if (separator.empty()) return NewError(std::string(emptySeparatorText));

  // floor, not duration_cast: a moment just before 1970 belongs to the second before it.
  const std::int64_t nowSeconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  std::int64_t expiry;
  // A sum that overflows int64 or ends before 1970 is refused. For example, now = -0.5 s floors to
  // -1, and with a ttl of 0 the expiry is -1, which is refused. An expiry of exactly 0 passes.
  if (__builtin_add_overflow(nowSeconds, ttl.count(), &expiry) || expiry < 0) {
    return NewError(std::string(expiryOutOfRangeText));
  }

  RESTCredentials out;
  out.expiry = std::chrono::sys_seconds(std::chrono::seconds(expiry));
  // The expiry is written in decimal. With now 1700000000 and the default ttl this gives
  // "1700086400", then ":alice" when the user is alice. An empty user leaves out the separator
  // too.
  out.username = std::to_string(expiry);
  if (!user.empty()) {
    out.username += separator;
    out.username += user;
  }

  // Everything below holds the secret or what is derived from it, so all of it is wiped.
  hmac_sha1_ctx ctx;
  WipeOnExit wipeCtx(&ctx, sizeof ctx);
  std::array<std::uint8_t, SHA1_DIGEST_SIZE> digest;
  WipeOnExit wipeDigest(digest.data(), digest.size());
  std::array<char, BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE)> encoded;
  WipeOnExit wipeEncoded(encoded.data(), encoded.size());

  const std::string_view key = sharedSecret.View();
  // The whole secret is the key. HMAC hashes a key longer than a block first, and the tests cover
  // such a key.
  hmac_sha1_set_key(&ctx, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
  hmac_sha1_update(&ctx, out.username.size(), reinterpret_cast<const std::uint8_t*>(out.username.data()));
  hmac_sha1_digest(&ctx, digest.size(), digest.data());
  // base64_encode_raw writes exactly BASE64_ENCODE_RAW_LENGTH(20) = 28 padded characters and no
  // terminating NUL, so the length is taken from the array.
  base64_encode_raw(encoded.data(), digest.size(), digest.data());
  // The Secret must copy the encoded bytes, because the encoded buffer is wiped when this returns.
  out.password = Secret(std::string_view(encoded.data(), encoded.size()));
  return out;
}

}  // namespace credentials
