// Credentials for a TURN check: secrets kept out of every text, from files, the environment or the TURN REST API.
// Waiting: reading a secret file is one bounded read of a regular file; nothing else waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/secret/secret.h"

namespace credentials {

// Secrets are kept in the wiping type of the base layer.
using Secret = secret::Secret;

// What a secret file holds; it names the file in texts ("password file", "secret file").
enum class FileKind { Password, SharedSecret };

// The largest secret file read, in bytes, trailing newline included.
inline constexpr std::size_t MaxFileSize = 4096;

// The whole file, less exactly one trailing "\n" or "\r\n". Errors:
// "read password file /x: no such file or directory" (the system's text, lower-cased at the start),
// "password file /x is larger than 4096 bytes", "password file /x is empty".
errors::Expected<Secret> ReadSecretFile(FileKind kind, const std::string& path);
// Whether the file (after symbolic links, as reading does) is readable by others than its owner
// and its group. A file its group may read is the usual way to hand a secret to a monitoring
// user, and is no fault. Errors: "check permissions of password file /x: no such file or directory".
errors::Expected<bool> ReadableByOthers(FileKind kind, const std::string& path);
// The warning for a file readable by others: "password file /x is readable by others".
std::string ReadableWarning(FileKind kind, std::string_view path);

// The environment variables that may hold a password and a shared secret.
inline constexpr char PasswordVariable[] = "QUORVANE_PASSWORD";
inline constexpr char SecretVariable[] = "QUORVANE_SECRET";

// Looks up an environment variable as getenv does: its value, or nullptr when unset.
using Lookup = std::function<const char*(const char* name)>;

// The secrets found in the environment; each is nullopt when its variable is unset or empty.
struct EnvironmentSecrets {
  std::optional<Secret> password;      // QUORVANE_PASSWORD
  std::optional<Secret> sharedSecret;  // QUORVANE_SECRET
};

// Reads QUORVANE_PASSWORD and QUORVANE_SECRET through lookup, values exactly as given.
EnvironmentSecrets ReadEnvironment(const Lookup& lookup);

// The lifetime given to TURN REST API credentials unless told otherwise.
inline constexpr std::chrono::seconds DefaultTTL{86400};
// What goes between the expiry and the user in a TURN REST API user name unless told otherwise.
inline constexpr std::string_view DefaultSeparator = ":";

// A TURN REST API time-limited credential.
struct RESTCredentials {
  std::string username;             // "<expiry><separator><user>", or "<expiry>" for no user
  Secret password;                  // Base64 (standard alphabet, padded) of HMAC-SHA1(secret, username)
  std::chrono::sys_seconds expiry;  // now + ttl, whole seconds, as written in username
};

// The credential for user valid until now + ttl (now taken down to the whole second); a ttl of zero
// or less gives one at or past its expiry, to check that a server refuses it. Errors:
// "shared secret is empty", "separator is empty", "expiry out of range" (before 1970, or overflow).
errors::Expected<RESTCredentials> NewRESTCredentials(const Secret& sharedSecret, std::string_view user,
                                                     std::chrono::system_clock::time_point now,
                                                     std::chrono::seconds ttl = DefaultTTL,
                                                     std::string_view separator = DefaultSeparator);

}  // namespace credentials
