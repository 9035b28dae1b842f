// Where a TCP port is listened on, from the kernel's socket tables (no traffic needed).
#ifndef CORVEX_TESTS_SUPPORT_LISTEN_ADDRESS_H
#define CORVEX_TESTS_SUPPORT_LISTEN_ADDRESS_H

#include <string>
#include <vector>

namespace corvex::test {

// The local addresses of every listening TCP socket on `port` in this network namespace, as
// text ("127.0.0.1", "0.0.0.0", "::"); empty when nothing listens there.
std::vector<std::string> tcp_listen_addresses(int port);

}  // namespace corvex::test

#endif
