// URLs, targets and the parts of the clients that know no transport.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/url.hpp>

#include "support/net.h"
#include "support/net_target.h"

namespace bv::net {

namespace urls = boost::urls;

namespace {

// Takes URLs apart, puts them together and checks request text without touching a network.
// url_with_path and url_with_query parse the URL, change one part and write it out again, so their
// result can go straight into parse_target, which yields the host, port and request target to
// connect with. take_line keeps no state of its own: the caller owns the buffer and the scan
// position and passes the same pair for the whole of a body.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The returned view points into `text`, so the caller's characters must outlive it; code that
// edits the URL copies it into an owning urls::url first.
urls::url_view parse_absolute(std::string_view text) {
    auto r = urls::parse_uri(text);
    if (!r) throw Error("invalid URL: " + std::string(text));
    return *r;
}

bool is_token_char(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string without_cr(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

// ---------------------------------------------------------------------------
// URLs
// ---------------------------------------------------------------------------

std::string url_with_path(std::string_view base, std::string_view path) {
    urls::url u(parse_absolute(base));
    std::string p(u.encoded_path());
    // '%' is not among the allowed characters, so a path that is already encoded gets encoded
    // again. No slash is inserted: base path "/api" with "v 1?" gives "/apiv%201%3F".
    p += urls::encode(path, urls::pchars + '/');
    u.set_encoded_path(p);
    return std::string(u.buffer());
}

std::string url_with_query(std::string_view url, const Fields& query) {
    urls::url u(parse_absolute(url));
    if (query.empty()) return std::string(u.buffer());
    std::string q;
    // The existing query is kept as encoded: "a=1" with the pair b, "x&y" becomes "a=1&b=x%26y".
    if (u.has_query()) q = std::string(u.encoded_query());
    for (const auto& [name, value] : query) {
        if (!q.empty()) q += '&';
        q += urls::encode(name, urls::unreserved_chars);
        q += '=';
        q += urls::encode(value, urls::unreserved_chars);
    }
    u.set_encoded_query(q);
    return std::string(u.buffer());
}

std::string_view Response::header(std::string_view name) const {
    // The view returned points into this Response's headers and is valid only as long as they are.
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() && lower(n) == lower(name)) return v;
    return {};
}

namespace detail {

Target parse_target(std::string_view url, bool websocket) {
    urls::url_view u = parse_absolute(url);
    Target t;
    const std::string scheme = lower(u.scheme());
    std::string default_port;
    if (!websocket && scheme == "http") {
        default_port = "80";
    } else if (!websocket && scheme == "https") {
        t.tls = true;
        default_port = "443";
    } else if (websocket && scheme == "ws") {
        default_port = "80";
    } else if (websocket && scheme == "wss") {
        t.tls = true;
        default_port = "443";
    } else {
        throw Error("unsupported URL scheme: " + scheme);
    }
    switch (u.host_type()) {
        case urls::host_type::ipv4: t.host = u.host_ipv4_address().to_string(); break;
        case urls::host_type::ipv6: t.host = u.host_ipv6_address().to_string(); break;
        case urls::host_type::name: t.host = lower(u.host()); break;
        default: throw Error("unsupported host in URL: " + std::string(url));
    }
    if (t.host.empty()) throw Error("URL without host: " + std::string(url));
    t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
    const auto port_number = std::strtoul(t.port.c_str(), nullptr, 10);
    // strtoul saturates on overflow, so an overlong number also fails the range test.
    if (t.port.find_first_not_of("0123456789") != std::string::npos || port_number == 0 || port_number > 65535)
        throw Error("invalid port in URL: " + std::string(url));
    t.host_header = std::string(u.encoded_host());
    if (u.has_port() && !u.port().empty()) t.host_header += ":" + t.port;
    t.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
    t.key = scheme + "://" + t.host + ":" + t.port;
    return t;
}

void check_request_header(const std::string& name, const std::string& value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
        throw Error("invalid request header name: " + name);
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw Error("invalid value of request header " + name);
}

std::optional<std::string> take_line(std::string& pending, std::size_t& scanned, bool done) {
    const auto pos = pending.find('\n', scanned);
    if (pos != std::string::npos) {
        std::string line = pending.substr(0, pos);
        pending.erase(0, pos + 1);
        scanned = 0;
        return without_cr(std::move(line));
    }
    // Remembers the searched prefix, so a long line arriving in pieces is not searched again from
    // its start. With "ab\r\ncd" the first call returns "ab"; the next sets scanned to 2 and asks
    // for more.
    scanned = pending.size();
    if (!done || pending.empty()) return std::nullopt;
    std::string line = std::move(pending);
    pending.clear();
    scanned = 0;
    return without_cr(std::move(line));
}

}  // namespace detail
}  // namespace bv::net
