/*
 * Tests URL building, the pooled HTTP client, line streaming, TLS checks and the WebSocket client
 * against servers running in the same process. Each network test makes one io_context, starts a
 * server on it and drives the client's coroutine on the same thread, then compares what the client
 * returned with what the server recorded. The io_context is declared before the server because the
 * server's acceptor depends on it. Waiting is done by stepping the loop until a condition holds,
 * so a condition that is never met hangs the test instead of failing it. The TLS test also adds to
 * a context obtained from the net library, and nothing here takes that addition back.
 */
#include "support/net.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>

#include "net_fixtures.h"
#include "support/net_detail.h"
#include "support/tasks.h"

namespace asio = boost::asio;
namespace net = bv::net;
using fake::Reply;
using fake::Request;

// ---------------------------------------------------------------------------
// URLs
// ---------------------------------------------------------------------------

TEST(Url, PathTextCanAddSegmentsButNeverAQuery) {
    // The path is plain text, not encoded text: a space becomes %20, ? becomes %3F, # becomes %23
    // and a lone % becomes %25. Slashes, even doubled ones, and @ pass through unchanged.
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    } cases[] = {
        {"https://api.example.com/v3", "/instruments/EUR_USD/candles", "https://api.example.com/v3/instruments/EUR_USD/candles"},
        {"http://127.0.0.1:8080/api/v3", "/klines", "http://127.0.0.1:8080/api/v3/klines"},
        {"https://h/v3", "/accounts//instruments", "https://h/v3/accounts//instruments"},
        {"https://h/v3", "/instruments/A B?x=1#f/c", "https://h/v3/instruments/A%20B%3Fx=1%23f/c"},
        {"https://h/v3", "/i/100%/c", "https://h/v3/i/100%25/c"},
        {"wss://h:9443/ws", "/btcusdt@kline_5m", "wss://h:9443/ws/btcusdt@kline_5m"},
    };
    for (const auto& c : cases) EXPECT_EQ(net::url_with_path(c.base, c.path), c.expected) << c.path;
    // A base that cannot be parsed has to raise the library's own error type.
    EXPECT_THROW(net::url_with_path("not a url", "/x"), net::Error);
}

TEST(Url, QueryValuesAreEncodedWhole) {
    // Characters with a meaning in a query must not split a value: + becomes %2B, & becomes %26
    // and = becomes %3D. A space is written as %20, not as +.
    EXPECT_EQ(net::url_with_query("http://h/p", {{"from", "2024-01-01T00:00:00.000000000Z"}, {"a", "x y+z&k=v"}}),
              "http://h/p?from=2024-01-01T00%3A00%3A00.000000000Z&a=x%20y%2Bz%26k%3Dv");
    // A base that already has a query is extended with &, and an empty list must not leave a
    // trailing question mark.
    EXPECT_EQ(net::url_with_query("http://h/p?k=1", {{"b", "2"}}), "http://h/p?k=1&b=2");
    EXPECT_EQ(net::url_with_query("http://h/p", {}), "http://h/p");
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

TEST(HttpClient, SendsQueryAndHeadersAndReturnsAnyStatus) {
    asio::io_context io;
    // A 404 with a body shows that an HTTP error status comes back as a normal response and not as
    // an exception.
    fake::HttpServer server(io, [](const Request&) { return Reply::json("{\"missing\":true}", 404); });
    net::HttpClient client;
    // The value "a b+c" holds both a space and a plus, so it survives the round trip only if the
    // two are encoded differently.
    net::Response r = fake::run(io, client.get(server.url("/v3/things"), {{"count", "5000"}, {"q", "a b+c"}},
                                               {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}}));
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.body, "{\"missing\":true}");
    // The server sends the name as Content-Type, so this lookup also checks that case is ignored.
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Fatal on purpose: the next line indexes the vector and would read past its end if no request
    // had arrived.
    ASSERT_EQ(server.requests().size(), 1u);
    const Request& got = server.requests()[0];
    EXPECT_EQ(got.path, "/v3/things");
    EXPECT_EQ(got.q("count"), "5000");
    EXPECT_EQ(got.q("q"), "a b+c");
    EXPECT_EQ(got.header("Authorization"), "Bearer secret");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    // The port belongs in Host because it is not the default one for http.
    EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(HttpClient, KeepsOneConnectionAliveAcrossRequests) {
    asio::io_context io;
    int n = 0;
    // The counter in the body ties each answer to its request, so a stale answer read from the
    // reused connection would show up as a wrong number.
    fake::HttpServer server(io, [&](const Request&) { return Reply::json(std::to_string(++n)); });
    net::HttpClient client;
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(fake::run(io, client.get(server.url("/x"))).body, std::to_string(i));
    // Checked from both ends: the server's count of accepted connections and the client's count of
    // opened ones.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(client.connections_opened(), 1u);
    for (const auto& r : server.requests()) EXPECT_EQ(r.connection, 0);
}

TEST(HttpClient, ConnectsAgainWhenTheServerEndedTheConnection) {
    // Announced (Connection: close) or not (the server just closes after the answer):
    // the next request goes out on a new connection and succeeds.
    for (bool announced : {true, false}) {
        // A fresh loop, server and client for each case, so that the connection counts start from
        // zero.
        asio::io_context io;
        fake::HttpServer server(io, [&](const Request&) {
            // Both flags make the server close after the answer, but only close adds the
            // Connection header that tells the client about it.
            Reply r = Reply::json("ok");
            (announced ? r.close : r.silent_close) = true;
            return r;
        });
        net::HttpClient client;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(fake::run(io, client.get(server.url("/x"))).body, "ok");
            fake::settle(io);   // let the server's close arrive before the next request
        }
        EXPECT_EQ(server.connections(), 3) << announced;
        // Exactly three requests means that no request reached the server twice because of the
        // reconnecting.
        EXPECT_EQ(server.requests().size(), 3u) << announced;
    }
}

TEST(HttpClient, RequestsUnderWayAtOnceUseSeparateConnections) {
    asio::io_context io;
    fake::HttpServer server(io, [](const Request& r) { return Reply::json(r.path); });
    net::HttpClient client;
    std::vector<std::string> bodies;
    // The path is a by-value parameter, so it is copied into the coroutine frame. The captures are
    // reached through the lambda object, which therefore has to outlive each coroutine started
    // from it.
    auto one = [&](std::string path) -> asio::awaitable<void> {
        bodies.push_back((co_await client.get(server.url(path))).body);
    };
    // Both coroutines are spawned before the loop is stepped again, so the second request starts
    // while the first is unanswered. Being detached, a failure would be dropped and the wait for
    // two bodies would not end.
    asio::co_spawn(io, one("/a"), asio::detached);
    asio::co_spawn(io, one("/b"), asio::detached);
    fake::run_until(io, [&] { return bodies.size() == 2; });
    EXPECT_EQ(server.connections(), 2);
    // Both connections went back to the pool: two more requests open nothing new.
    fake::run(io, one("/c"));
    fake::run(io, one("/d"));
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(bodies.size(), 4u);
}

TEST(HttpClient, FailuresAreNetErrors) {
    asio::io_context io;
    fake::HttpServer server(io, [](const Request& r) {
        Reply reply;
        // Both modes leave the client without a single byte of answer; drop closes the connection
        // at once, while hang keeps it open until the client gives up.
        reply.mode = r.path == "/hang" ? Reply::Mode::hang : Reply::Mode::drop;
        return reply;
    });
    const auto refused = "http://127.0.0.1:" + std::to_string(fake::closed_port(io)) + "/x";
    struct Case {
        std::string url;
        net::Timeouts timeouts;
        // Whether the failure has to be a TimeoutError, as opposed to another net::Error.
        bool timeout;
    } cases[] = {
        {refused, net::Timeouts::all(5), false},
        {server.url("/drop"), net::Timeouts::all(5), false},
        {server.url("/hang"), net::Timeouts{std::nullopt, std::nullopt, 0.05}, true},
    };
    // The timeouts are passed to the constructor, so each case needs its own client.
    for (const auto& c : cases) {
        net::HttpClient client(c.timeouts);
        try {
            fake::run(io, client.get(c.url));
            // Reached only if get() returned. ADD_FAILURE does not throw, so the remaining cases
            // still run.
            ADD_FAILURE() << c.url << " succeeded";
        } catch (const net::TimeoutError& e) {
            EXPECT_TRUE(c.timeout) << c.url << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos);
        } catch (const net::Error& e) {
            EXPECT_FALSE(c.timeout) << c.url << ": " << e.what();
        }
    }
    // The server saw the timed-out connection closed by the client.
    fake::run_until(io, [&] { return server.closed_by_client() >= 1; });
}

TEST(HttpClient, HeaderTextCannotAddLinesAndIsNotQuoted) {
    asio::io_context io;
    fake::HttpServer server(io, [](const Request&) { return Reply::json("{}"); });
    net::HttpClient client;
    // The line break in the value would start a second header if it were sent as it is.
    std::string what = fake::failure_of(io, client.get(server.url("/x"), {}, {{"Authorization", "Bearer k\r\nX-Evil: 1"}}));
    // The message has to name the offending header but must not repeat its value, which may be a
    // credential.
    EXPECT_NE(what.find("Authorization"), std::string::npos) << what;
    EXPECT_EQ(what.find("Evil"), std::string::npos) << what;
    // The refusal has to come before sending: the server has recorded no request at all.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, CancellationEndsTheRequestAndClosesItsConnection) {
    asio::io_context io;
    fake::HttpServer server(io, [](const Request&) {
        Reply r;
        r.mode = Reply::Mode::hang;
        return r;
    });
    net::HttpClient client(net::Timeouts::none());
    // Without timeouts, the cancel below is the one thing that can end the hanging request.
    bool finished = false, failed = false;
    // The coroutine refers to its lambda's captures, so the lambda must outlive the task.
    auto body = [&]() -> asio::awaitable<void> {
        co_await client.get(server.url("/slow"));
        finished = true;
    };
    auto task = bv::Task::spawn(io.get_executor(), body(), [&](std::exception_ptr) { failed = true; });
    // Waits until the server has the request, so that the cancel lands while the client is waiting
    // for an answer and not while it is still connecting.
    fake::run_until(io, [&] { return server.requests().size() == 1; });
    task->cancel();
    // Two separate effects are awaited: the task ending on the client's side, and the server
    // seeing the connection close.
    fake::run_until(io, [&] { return task->done() && server.closed_by_client() == 1; });
    EXPECT_FALSE(finished);
    // Cancellation is not a failure, so the error callback must not have been called.
    EXPECT_FALSE(failed);
}

// ---------------------------------------------------------------------------
// Streamed answers
// ---------------------------------------------------------------------------

TEST(LineStream, HandsOutEachLineAsItsChunkArrives) {
    asio::io_context io;
    // Ties the two ends together: the server holds the second chunk until the client has read the
    // first line. A client that waited for more data before handing out a line would hang here.
    fake::Gate gate(io);
    fake::HttpServer server(io, [&](const Request&) {
        Reply r;
        r.mode = Reply::Mode::chunked;
        r.chunks = {"first\n", "second\n"};
        r.gate = &gate;
        return r;
    });
    net::HttpClient client(net::Timeouts::none());
    std::vector<std::string> lines;
    // The lambda is a temporary, but it lives until this whole statement ends, and fake::run does
    // not return before the coroutine has finished. Its captures therefore stay valid.
    fake::run(io, [&]() -> asio::awaitable<void> {
        net::Fields query;
        query.emplace_back("instruments", "EUR_USD");
        net::LineStream s = co_await client.stream(server.url("/stream"), std::move(query));
        EXPECT_EQ(s.status(), 200);
        // The second chunk is held back until the first line has been read.
        auto first = co_await s.next_line();
        // The marker makes a stream that ended too early show up in the comparison below instead
        // of dereferencing an empty optional.
        lines.push_back(first.value_or("<end>"));
        gate.open();
        while (auto line = co_await s.next_line()) lines.push_back(*line);
    }());
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(server.requests().at(0).q("instruments"), "EUR_USD");
}

TEST(LineStream, SplitsLinesWhereverTheChunksEnd) {
    // Traced through: "ab" and "c\r\n" join to abc with the carriage return removed, "d\n" gives
    // d, the next "\n" gives an empty line, "e\n" gives e, and "f" with "g" gives fg, which has no
    // newline at all.
    const std::vector<std::string> chunks = {"ab", "c\r\nd\n\n", "e\nf", "g"};
    const std::vector<std::string> expected = {"abc", "d", "", "e", "fg"};
    // The two modes end the body differently, by a zero-size chunk or by the close of the
    // connection. The unfinished last line has to be handed out in both.
    for (auto mode : {Reply::Mode::chunked, Reply::Mode::until_close}) {
        asio::io_context io;
        fake::HttpServer server(io, [&](const Request&) {
            Reply r;
            r.mode = mode;
            r.chunks = chunks;
            return r;
        });
        net::HttpClient client(net::Timeouts::none());
        std::vector<std::string> lines;
        fake::run(io, [&]() -> asio::awaitable<void> {
            net::LineStream s = co_await client.stream(server.url("/s"));
            while (auto line = co_await s.next_line()) lines.push_back(*line);
        }());
        EXPECT_EQ(lines, expected) << (mode == Reply::Mode::chunked ? "chunked" : "until close");
    }
}

TEST(LineStream, ErrorStatusIsReportedNotThrown) {
    asio::io_context io;
    fake::HttpServer server(io, [](const Request&) { return Reply::json("{\"errorMessage\":\"bad\"}", 401); });
    net::HttpClient client(net::Timeouts::none());
    // Declared outside because the stream is gone once the coroutine ends.
    int status = 0;
    fake::run(io, [&]() -> asio::awaitable<void> {
        net::LineStream s = co_await client.stream(server.url("/s"));
        status = s.status();
        EXPECT_FALSE(s.ok());
        // The text comes from the status line, where the server writes the standard reason for
        // 401.
        EXPECT_EQ(s.reason(), "Unauthorized");
    }());
    EXPECT_EQ(status, 401);
}

// ---------------------------------------------------------------------------
// TLS
// ---------------------------------------------------------------------------

namespace {

// The two halves of one identity: pem is what a client can be told to trust, and server is the
// context holding the same certificate with its private key.
struct Cert {
    std::string pem;
    asio::ssl::context server{asio::ssl::context::tls_server};
};

// A self-signed certificate for the DNS name `dns`.
std::unique_ptr<Cert> make_cert(const char* dns) {
    // Each certificate has a name of its own, so that one trusted earlier in the process
    // is never taken for another's issuer.
    static int serial = 0;
    ++serial;
    const std::string common_name = std::string(dns) + " test " + std::to_string(serial);
    auto out = std::make_unique<Cert>();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions
    // such as the alternative name below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from a minute ago, so that a small clock difference does not matter, until an hour
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // Host names are matched against this extension. The common name, for example "localhost test
    // 1", would not match the host by itself.
    std::string san = std::string("DNS:") + dns;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    // Signed last because the signature covers the fields and the extension set above; a later
    // change would invalidate it.
    X509_sign(x, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the text is copied before the BIO is freed.
    out->pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    // The context takes its own references to the certificate and the key, so both can be released
    // here.
    SSL_CTX_use_certificate(out->server.native_handle(), x);
    SSL_CTX_use_PrivateKey(out->server.native_handle(), key);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

// Accepts TLS connections with `cert`, answers one request with "tls ok" and records
// the server name the client asked for.
struct TlsServer {
    // Unlike the fake servers, this one keeps its state in the object itself, and loop uses both
    // this and cert by reference. The object and the certificate must outlive any further stepping
    // of the loop.
    fake::tcp::acceptor acceptor;
    std::vector<std::string> server_names;
    int handshakes_failed = 0;

    TlsServer(asio::io_context& io, Cert& cert)
        : acceptor(io, fake::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io, loop(cert), asio::detached);
    }
    unsigned short port() const { return acceptor.local_endpoint().port(); }

    // Serves one client at a time: handshake, one request, one answer, then the next accept. The
    // stream is local to each round, so the end of a round closes the connection.
    asio::awaitable<void> loop(Cert& cert) {
        for (;;) {
            fake::error_code ec;
            auto s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::ssl::stream<fake::tcp::socket> tls(std::move(s), cert.server);
            co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // A client that rejects the certificate breaks off the handshake. It is counted
                // and the loop goes on, so the same server can take the next client.
                ++handshakes_failed;
                continue;
            }
            const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
            // SSL_get_servername gives null when the client sent no name, which is stored as "".
            // Only completed handshakes get this far.
            server_names.push_back(sni ? sni : "");
            boost::beast::flat_buffer b;
            fake::http::request<fake::http::string_body> req;
            co_await fake::http::async_read(tls, b, req, asio::redirect_error(asio::use_awaitable, ec));
            // The length of 6 matches "tls ok", so the client can tell where the body ends without
            // relying on the close.
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ntls ok";
            co_await asio::async_write(tls, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        }
    }
};

}  // namespace

TEST(Tls, PeersAreVerifiedAgainstTrustedCertificatesAndTheHostName) {
    // Both certificates name the same host, so trust is the one thing that differs between the two
    // servers in the first check.
    auto untrusted = make_cert("localhost");
    auto trusted = make_cert("localhost");
    // Trust only the second certificate, as the system store would trust a real CA.
    net::detail::tls_context().add_certificate_authority(asio::buffer(trusted->pem));

    asio::io_context io;
    TlsServer untrusted_server(io, *untrusted);
    TlsServer trusted_server(io, *trusted);
    net::HttpClient client(net::Timeouts::all(5));
    auto url = [](const char* host, unsigned short port) {
        return std::string("https://") + host + ":" + std::to_string(port) + "/";
    };

    // The host name matches here, so the failure has to come from the missing trust.
    std::string e = fake::failure_of(io, client.get(url("localhost", untrusted_server.port())));
    EXPECT_NE(e.find("certificate verify failed"), std::string::npos) << e;

    // The certificate names localhost, not the address.
    e = fake::failure_of(io, client.get(url("127.0.0.1", trusted_server.port())));
    EXPECT_NE(e.find("certificate verify failed"), std::string::npos) << e;

    net::Response r = fake::run(io, client.get(url("localhost", trusted_server.port())));
    EXPECT_EQ(r.body, "tls ok");
    // The attempt by address reached this server too, but its handshake failed, so just the
    // successful connection left a name.
    ASSERT_EQ(trusted_server.server_names.size(), 1u);
    EXPECT_EQ(trusted_server.server_names[0], "localhost");   // SNI
}

// ---------------------------------------------------------------------------
// WebSocket
// ---------------------------------------------------------------------------

TEST(WebSocket, ReceivesMessagesThenReportsTheServersClose) {
    asio::io_context io;
    fake::WsServer server(io, [](int) {
        fake::WsScript s;
        // close_after keeps its default of true, so the server starts a closing handshake after
        // the second message.
        s.messages = {"one", "two"};
        return s;
    });
    std::vector<std::string> got;
    std::string end;
    fake::run(io, [&]() -> asio::awaitable<void> {
        net::WebSocketClient ws;
        co_await ws.connect(server.url("/ws/btcusdt@kline_1m"));
        EXPECT_TRUE(ws.is_open());
        try {
            // The loop has no exit of its own: read() reports the server's close by throwing, and
            // that ends it after both messages have been stored.
            for (;;) got.push_back(co_await ws.read());
        } catch (const net::Error& e) {
            end = e.what();
        }
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    EXPECT_NE(end.find("closed"), std::string::npos) << end;
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/ws/btcusdt@kline_1m"}));
}

TEST(WebSocket, WritesAndCancellationClosesTheConnection) {
    asio::io_context io;
    fake::WsServer server(io, [](int) {
        fake::WsScript s;
        // Keeps the server reading after the handshake, so it can record what the client writes
        // and notice when the client goes away.
        s.close_after = false;
        return s;
    });
    bool failed = false;
    auto body = [&]() -> asio::awaitable<void> {
        // The client lives in the coroutine frame, so it is destroyed when cancellation ends the
        // coroutine.
        net::WebSocketClient ws;
        co_await ws.connect(server.url("/x"));
        co_await ws.write("hello");
        co_await ws.read();   // the server never sends
    };
    auto task = bv::Task::spawn(io.get_executor(), body(), [&](std::exception_ptr) { failed = true; });
    // Once the message has arrived the client has nothing left to do but wait in read(), which is
    // where the cancel is meant to reach it.
    fake::run_until(io, [&] { return server.received().size() == 1; });
    task->cancel();
    fake::run_until(io, [&] { return task->done() && server.closed_by_client() == 1; });
    EXPECT_FALSE(failed);
    EXPECT_EQ(server.received()[0], "hello");
}

TEST(WebSocket, ConnectionClosedBeforeTheHandshakeIsAFailure) {
    asio::io_context io;
    fake::WsServer server(io, [](int) {
        fake::WsScript s;
        // The TCP connection is accepted and then closed unread, so connecting succeeds and the
        // failure falls in the handshake.
        s.refuse = true;
        return s;
    });
    // Declared outside the coroutine so that its state can still be checked after the failure.
    net::WebSocketClient ws;
    std::string e = fake::failure_of(io, ws.connect(server.url("/x")));
    EXPECT_NE(e.find("WebSocket handshake"), std::string::npos) << e;
    EXPECT_FALSE(ws.is_open());
}
