// The send function handed to every handler: it turns a message into its text at
// the moment of the call (so a queued message never changes afterwards) and appends
// it to the connection's queue. It never waits and never fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "server/protocol/messages.h"
#include "support/json_text.h"

namespace bv {

// Appends the member `key` with the JSON text `value` to the object text `msg`.
inline void with_last_member(std::string& msg, std::string_view key, std::string_view value) {
    if (msg.empty() || msg.back() != '}') return;
    msg.pop_back();
    if (msg.back() != '{') msg.push_back(',');
    msg.push_back('"');
    msg.append(key);
    msg.append("\":");
    msg.append(value);
    msg.push_back('}');
}

struct SafeSend {
    std::function<void(std::string)> push;
    // Waits until everything handed over so far has been written to the socket (or the
    // connection is gone). Producers that can outrun the page await it before the next
    // message; empty when the destination does not tell (then nothing is awaited).
    std::function<boost::asio::awaitable<void>()> written;

    template <protocol::Message M>
    void operator()(const M& msg) const {
        if (push) push(protocol::message_text(msg));
    }
    // A message already written as JSON text (large payloads built with a Writer).
    void text(std::string json) const {
        if (push) push(std::move(json));
    }
    // An `error` message: `text` for the trader, `code` naming the kind of failure for the page.
    void error(const std::string& text, std::string_view code) const {
        (*this)(protocol::Error{text, std::string(code)});
    }
};

}  // namespace bv
