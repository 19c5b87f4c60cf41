// OANDA v3 REST API and pricing stream client. Immutable once built; replaced whole
// when the configuration is saved.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "endpoints.h"
#include "support/json_text.h"

namespace bv {

class OandaClient {
public:
    // The three configuration members as stored (any JSON value; texts normally).
    OandaClient(const ojson& api_key, const ojson& account_id, const ojson& environment, const Endpoints& endpoints);

    std::string api_key;
    std::string account_id;
    std::string base_url;
    std::string stream_url;

    // Authorization: Bearer {api_key}, Content-Type: application/json.
    std::vector<std::pair<std::string, std::string>> headers() const;
};

}  // namespace bv
