// For the layer's tests: runs handshakes and Binding transactions to their end on a loop of the
// test's own, each bounded by a time limit.
#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <string>

#include "internal/base/deadline/deadline.h"
#include "internal/base/eventloop/eventloop.h"
#include "internal/wire/stunmsg/stunmsg.h"
#include "internal/base/task/task.h"
#include "internal/check/tls/tls.h"
#include "internal/wire/transport/transport.h"

namespace tls::testing {

using namespace std::chrono_literals;

// A loop and its root scope. What the runs return uses the loop, so it must not outlive this.
class TestLoop {
 public:
  errors::Expected<Result> Dial(const std::string& network, const std::string& hostport, const Options& o,
                                std::chrono::milliseconds limit = 5s) {
    deadline::Scope scope(root_, limit);
    return flatten(task::Run(loop_, AsyncDial(network, hostport, std::nullopt, ipaddr::Family::V4, o, scope)));
  }

  // Sends a Binding request over conn and waits for the answer: the address the server saw.
  errors::Expected<ipaddr::Endpoint> Binding(transport::PacketConn& conn, std::chrono::milliseconds limit = 3s) {
    deadline::Scope scope(root_, limit);
    return flatten(task::Run(loop_, binding(conn, scope)));
  }

  eventloop::Loop& Loop() { return loop_; }
  const deadline::Scope& Root() const { return root_; }

 private:
  template <class T>
  static errors::Expected<T> flatten(errors::Expected<errors::Expected<T>> ran) {
    if (!ran) return ran.Err();
    return std::move(ran.Value());
  }

  static task::Task<errors::Expected<ipaddr::Endpoint>> binding(transport::PacketConn& conn,
                                                                const deadline::Scope& scope) {
    auto id = stunmsg::NewTransactionID();
    if (!id) co_return id.Err();
    const auto request = stunmsg::BindingRequest(*id);
    if (auto sent = conn.WriteTo(request, ipaddr::Endpoint{}); !sent) co_return sent.Err();
    std::array<uint8_t, 2048> buf;
    for (;;) {
      auto got = conn.TryReadFrom(buf);
      if (!got) co_return got.Err();
      if (*got) {
        auto msg = stunmsg::Decode(std::span<const uint8_t>(buf.data(), (*got)->size));
        if (!msg) co_return msg.Err();
        if (msg->transactionID != *id) continue;
        co_return stunmsg::ReadXORMappedAddress(*msg);
      }
      if (!co_await task::Ready(scope, conn.FD(), POLLIN)) co_return scope.Err();
    }
  }

  eventloop::Loop loop_;
  deadline::Scope root_{loop_};
};

}  // namespace tls::testing
