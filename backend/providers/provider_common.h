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

// The text of a history request whose provider failed, shown to the trader so that a
// provider out of reach is never taken for a market without candles.
std::string failure_text(const std::string& instrument, std::string_view detail);

// `text` with every occurrence of `secret` replaced by "***" (nothing when it is empty).
std::string scrub(std::string text, std::string_view secret);

// The first `n` characters (UTF-8 code points) of `text`, line feeds made spaces.
std::string preview(std::string_view text, std::size_t n);

}  // namespace bv::provider
