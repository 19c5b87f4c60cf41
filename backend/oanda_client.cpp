/*
 * Turns stored JSON settings into the texts, base addresses and request headers an OANDA client
 * works with.
 */
#include "oanda_client.h"

#include "support/values.h"

namespace bv {

OandaClient::OandaClient(const ojson& key, const ojson& account, const ojson& environment, const Endpoints& ep)
    : api_key(values::to_text(key)), account_id(values::to_text(account)) {
    // Only the exact text "practice" picks the practice addresses; any other value, null or
    // "Practice" included, picks live.
    const bool practice = environment.is_string() && environment.get_ref<const std::string&>() == "practice";
    base_url = practice ? ep.oanda_practice_rest : ep.oanda_live_rest;
    stream_url = practice ? ep.oanda_practice_stream : ep.oanda_live_stream;
}

std::vector<std::pair<std::string, std::string>> OandaClient::headers() const {
    return {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
}

}  // namespace bv
