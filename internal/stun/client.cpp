/*
 * Runs one STUN Binding transaction against one server and reports it as a Result. Test derives a
 * scope from the caller's scope and the time limit. It then optionally parses a local IP and dials
 * UDP, setting the socket deadline to the scope's. It sends a request with a new transaction ID,
 * reads one datagram and decodes it. It accepts only a Binding success with the same ID and reads
 * the mapped address from it. Each failure writes a text into Error and leaves the body early, and
 * the exit steps after the body always run.
 */
#include "internal/stun/client.h"

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/ipaddr/ipaddr.h"
#include "internal/output/formatter.h"
#include "internal/base/sockets/sockets.h"
#include "internal/wire/stunmsg/stunmsg.h"
#include "internal/base/text/text.h"

namespace stun {
namespace {

// Used by NewClient when the given limit is zero or negative.
constexpr auto defaultTimeout = std::chrono::seconds(3);
// Size of the one buffer the response is read into; only the first datagram read is decoded.
constexpr size_t receiveBufferSize = 1500;

// Stage texts are passed with the scope and the underlying error to deadline::FailureText, which
// builds the final message.
constexpr std::string_view stageDial = "failed to dial UDP";
constexpr std::string_view stageDeadline = "failed to set deadline";
constexpr std::string_view stageSend = "failed to send binding request";
constexpr std::string_view stageRead = "failed to read response";
constexpr std::string_view stageDecode = "failed to decode response";
constexpr std::string_view stageMapped = "failed to get XOR-MAPPED-ADDRESS";
// These texts go into Error directly, without FailureText, so they carry no scope information.
constexpr std::string_view textMismatch = "response transaction ID does not match the binding request";
constexpr std::string_view textUnexpectedType = "unexpected response type: ";
constexpr std::string_view textInvalidLocalIP = "invalid local IP: ";
// NATType is only ever set to this value, and only on success.
constexpr std::string_view natUnknown = "unknown";

}  // namespace

Client::Client(std::string serverAddr, std::chrono::nanoseconds timeout, std::string localIP)
    : serverAddr_(std::move(serverAddr)), timeout_(timeout), localIP_(std::move(localIP)) {}

Client NewClient(std::string serverAddr, std::chrono::nanoseconds timeout, std::string localIP) {
  // The boundary is "<= 0": 0 and -5s become 3s, while 1ns is kept as is.
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = defaultTimeout;
  return Client(std::move(serverAddr), timeout, std::move(localIP));
}

// Timestamp is wall-clock time for reporting, while Duration is measured on the steady clock so
// clock changes do not skew it.
Result Client::Test(const deadline::Scope& parent) const {
  Result res;
  res.Server = serverAddr_;
  res.Timestamp = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();

  // The socket's deadline is the scope's: a send or receive still waiting when the time is up
  // ends then by itself, and the failure text names the scope's end. So no close-on-end
  // callback is needed.
  std::unique_ptr<sockets::Conn> conn;
  // Held in an optional so the scope is built inside the body, after start is taken, and can be
  // released explicitly in the exit steps.
  std::optional<deadline::Scope> scope;

  // Every early return leaves only the lambda, so closing the socket and taking the duration
  // happen on both success and failure.
  auto body = [&]() {
    // If the parent has already ended, the new scope is ended at once, and the error is the
    // scope's own message.
    scope.emplace(parent, timeout_);
    if (scope->Ended()) {
      res.Error = scope->Err().Message();
      return;
    }

    std::optional<ipaddr::Addr> local;
    // An empty localIP leaves the choice of local address to the system; a text that does not
    // parse is reported quoted and nothing is dialled.
    if (!localIP_.empty()) {
      local = ipaddr::Parse(localIP_);
      if (!local) {
        res.Error = std::string(textInvalidLocalIP) + text::Quote(localIP_);
        return;
      }
    }

    auto dialled = sockets::DialUDP("udp", serverAddr_, local, std::nullopt, *scope);
    if (!dialled) {
      res.Error = deadline::FailureText(*scope, stageDial, dialled.Err());
      return;
    }
    // Kept outside the lambda so the exit steps can close it whatever stage failed.
    conn = std::move(dialled.Value());

    if (auto set = conn->SetDeadline(scope->Deadline()); !set) {
      res.Error = deadline::FailureText(*scope, stageDeadline, set.Err());
      return;
    }

    // A failure to make a transaction ID is reported under the send stage, since no request can be
    // sent without one.
    auto id = stunmsg::NewTransactionID();
    if (!id) {
      res.Error = deadline::FailureText(*scope, stageSend, id.Err());
      return;
    }
    const auto request = stunmsg::BindingRequest(*id);
    if (auto sent = conn->Write(request); !sent) {
      res.Error = deadline::FailureText(*scope, stageSend, sent.Err());
      return;
    }

    std::array<uint8_t, receiveBufferSize> buf{};
    auto got = conn->Read(buf);
    if (!got) {
      res.Error = deadline::FailureText(*scope, stageRead, got.Err());
      return;
    }

    // Only the bytes actually received are decoded, not the whole zeroed buffer.
    auto msg = stunmsg::Decode(std::span<const uint8_t>(buf.data(), *got));
    if (!msg) {
      res.Error = deadline::FailureText(*scope, stageDecode, msg.Err());
      return;
    }
    // A response for another transaction is not skipped in favour of a further read; the test
    // fails on it.
    if (msg->transactionID != *id) {
      res.Error = textMismatch;
      return;
    }
    // The two top bits of the type are not part of the method or class.
    if (stunmsg::MethodOf(msg->type) != stunmsg::MethodBinding ||
        stunmsg::ClassOf(msg->type) != stunmsg::Class::Success) {
      res.Error = std::string(textUnexpectedType) + stunmsg::TypeText(msg->type);
      return;
    }

    auto mapped = stunmsg::ReadXORMappedAddress(*msg);
    if (!mapped) {
      res.Error = deadline::FailureText(*scope, stageMapped, mapped.Err());
      return;
    }
    // The scope may have ended while the response was handled, so success is only reported while
    // the scope is still live.
    if (scope->Ended()) {
      res.Error = scope->Err().Message();
      return;
    }

    res.Success = true;
    res.PublicIP = ipaddr::Format(mapped->ip);
    res.PublicPort = mapped->port;
    // The socket's local address is the one the system chose toward the server when no local IP
    // was given.
    res.LocalIP = ipaddr::Format(conn->LocalAddr().ip);
    res.NATType = natUnknown;
  };
  body();

  // Exit steps: close the socket, release the scope, take the time.
  if (conn) conn->Close();
  scope.reset();
  conn.reset();
  // Set on every path, including the earliest failures.
  res.Duration = output::DurationText(std::chrono::steady_clock::now() - start);
  return res;
}

}  // namespace stun
