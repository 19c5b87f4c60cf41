// The Host/Origin guard of the local server: only this server's own address, as a
// browser writes it, gets through.
#include "server/http_server.h"

#include <gtest/gtest.h>

namespace bv {
namespace {

struct GuardCase {
    const char* value;
    unsigned short port;
    bool allowed;
};

TEST(HttpGuard, HostNamesThisServer) {
    const GuardCase cases[] = {
        {"127.0.0.1:8765", 8765, true},
        {"localhost:8765", 8765, true},
        {"localhost:40123", 40123, true},
        // The port must be this server's, written as a browser writes it.
        {"127.0.0.1:8766", 8765, false},
        {"localhost:8765", 40123, false},
        {"localhost:876", 8765, false},
        {"localhost:87650", 8765, false},
        {"localhost:08765", 8765, false},
        {"127.0.0.1", 8765, false},
        {"localhost", 8765, false},
        {"localhost:", 8765, false},
        // Other spellings of the loopback address are no names of this server.
        {"[::1]:8765", 8765, false},
        {"127.1:8765", 8765, false},
        {"0.0.0.0:8765", 8765, false},
        {"localhost.:8765", 8765, false},
        // Browsers send the host in lower case; other spellings are compared as they are.
        {"LOCALHOST:8765", 8765, false},
        {"Localhost:8765", 8765, false},
        // A rebound name, or ours as part of another name.
        {"evil.example:8765", 8765, false},
        {"localhost.evil.example:8765", 8765, false},
        {"127.0.0.1.evil.example:8765", 8765, false},
        {"evil.example.localhost:8765", 8765, false},
        {"user@localhost:8765", 8765, false},
        {"", 8765, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_allowed(c.value, c.port), c.allowed) << '"' << c.value << "\" on " << c.port;
}

TEST(HttpGuard, OriginIsThisServersPage) {
    const GuardCase cases[] = {
        {"http://127.0.0.1:8765", 8765, true},
        {"http://localhost:8765", 8765, true},
        {"http://localhost:40123", 40123, true},
        {"http://127.0.0.1:8766", 8765, false},
        {"http://localhost:8765", 40123, false},
        {"http://localhost:876", 8765, false},
        {"http://localhost:87650", 8765, false},
        {"http://127.0.0.1", 8765, false},
        {"http://localhost", 8765, false},
        // Another scheme is another origin.
        {"https://127.0.0.1:8765", 8765, false},
        {"https://localhost:8765", 8765, false},
        {"ws://localhost:8765", 8765, false},
        {"file://", 8765, false},
        // Opaque origins (sandboxed frames, local files) and an empty header.
        {"null", 8765, false},
        {"", 8765, false},
        {"[::1]:8765", 8765, false},
        {"http://[::1]:8765", 8765, false},
        {"HTTP://LOCALHOST:8765", 8765, false},
        {"http://Localhost:8765", 8765, false},
        // An origin has no path, and ours may not be the start of another name.
        {"http://localhost:8765/", 8765, false},
        {"http://localhost:8765.evil.example", 8765, false},
        {"http://localhost.evil.example:8765", 8765, false},
        {"http://127.0.0.1:8765@evil.example", 8765, false},
        {"http://evil.example", 8765, false},
        // The Host header's form is not an origin.
        {"localhost:8765", 8765, false},
        {"127.0.0.1:8765", 8765, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(origin_allowed(c.value, c.port), c.allowed) << '"' << c.value << "\" on " << c.port;
}

}  // namespace
}  // namespace bv
