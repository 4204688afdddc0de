// quorvane-lookup: looks up one host name with the system resolver for a statically linked
// quorvane, which runs it only when a name must be resolved: dynamically linked, it loads the
// resolver's modules (nsswitch.conf, /etc/hosts, DNS) of the C library installed now.
//
//   quorvane-lookup HOST FAMILY SOCKTYPE
//
// The answer goes to descriptor 3, in the form of sockets::LookupHeader and LookupRecord.
#include <cstdlib>

#include "internal/base/sockets/sockets.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  sockets::AnswerLookup(argv[1], std::atoi(argv[2]), std::atoi(argv[3]), sockets::LookupAnswerFD);
}
