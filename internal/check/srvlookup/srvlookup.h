// DNS SRV records of a service name, looked up in a helper process of their own within a
// deadline, and put in the order they are to be tried.
// Waiting: AsyncLookup returns to the loop while the helper works; nothing here runs the loop.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/deadline/deadline.h"
#include "internal/base/errors/errors.h"
#include "internal/base/task/task.h"

namespace srvlookup {

// One SRV record: where a node of the service listens.
struct Record {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;  // a host name without the final dot; "." (none) is never kept
  friend bool operator==(const Record&, const Record&) = default;
};

// The records a lookup found: none when the name has no SRV record.
struct Answer {
  std::vector<Record> records;  // in Order's order
  bool declined = false;        // the only record's target was ".": the service is not offered there
};

// The SRV owner name of a service on host: "_turn._udp.example.test".
std::string ServiceName(std::string_view service, std::string_view protocol, std::string_view host);

// records in the order they are checked and reported: lower priority first, then higher weight,
// then by target and port, so that equal records keep one order from run to run.
void Order(std::vector<Record>& records);

// Decodes a DNS answer message into its SRV records for name (Order's order); an error when
// the message is cut short or its answers cannot be read.
errors::Expected<Answer> Decode(std::span<const uint8_t> message);

// Asks the system's resolver (resolv.conf) for name's SRV records in a process of its own,
// which is killed when scope ends first, and in any case before this ends: "lookup SRV NAME:
// ..." on failure. No record (NXDOMAIN, or no SRV data) is an empty answer, not an error.
task::Task<errors::Expected<Answer>> AsyncLookup(std::string name, const deadline::Scope& scope);

}  // namespace srvlookup
