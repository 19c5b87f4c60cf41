// Small helpers shared by the provider clients, the bulk loader and the instrument route.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/cancellation_state.hpp>

#include "support/json_text.h"

namespace bv::provider {

// The member `key` of `obj`; throws when `obj` is no object or lacks it.
const ojson& need(const ojson& obj, std::string_view key);

// The text of a failure as console lines show it.
std::string error_text(std::exception_ptr e);

// True when the failure is the end of a cancelled task: the task's cancellation state
// says so, or the failure is an aborted operation. Such a failure is never handled.
bool is_cancelled(const boost::asio::cancellation_state& cs, std::exception_ptr e);

// Ends a cancelled task: whatever failure the cancellation raced with, the task ends
// with an aborted operation, never with a failure of its own.
[[noreturn]] void throw_cancelled();

// A provider request that failed: `what()` is the failure as console lines give it,
// `reason` what it means for the trader (see reason_text), `transient` whether asking
// again later may succeed (see transient).
struct Failure : std::runtime_error {
    Failure(const std::string& what, std::string reason, bool transient = true)
        : std::runtime_error(what), reason(std::move(reason)), transient(transient) {}
    std::string reason;
    bool transient;
};

// True when the failure says the provider is out of reach or failing (no connection, a
// time-out, a cut or unreadable answer, a 5xx or 429 status), so asking again later may
// succeed; false when it refused the request itself (another 4xx, a bad argument).
bool transient(std::exception_ptr e);

// What a failure means for the trader, in the page's own words (Spanish, no library
// texts): "conexión rechazada", "el proveedor respondió con el error HTTP 503", ...
std::string reason_text(std::exception_ptr e);

// The text of a history request whose provider (named as Provider::name gives it)
// failed, shown to the trader so that a provider out of reach is never taken for a
// market without candles. `reason` comes from reason_text.
std::string failure_text(std::string_view provider, const std::string& instrument, std::string_view reason);

// Pauses between the attempts of a stream or a request that keeps trying: 1, 2, 4 ... 30
// seconds. next() gives the pause to announce (whole seconds, for console lines);
// wait_for() the pause actually taken, within a fifth of it either way, so that many
// charts do not all come back at the same moment.
class Backoff {
public:
    int next();
    void reset() { pause_ = 1; }
    static double jittered(double seconds);
private:
    int pause_ = 1;
};

// `text` with every occurrence of `secret` replaced by "***" (nothing when it is empty).
std::string scrub(std::string text, std::string_view secret);

// The first `n` characters (UTF-8 code points) of `text`, line feeds made spaces.
std::string preview(std::string_view text, std::size_t n);

}  // namespace bv::provider
