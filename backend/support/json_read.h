// Reading large JSON texts straight into typed records with simdjson's On-Demand
// parser, without building a tree.
//
// The parser reads up to simdjson::SIMDJSON_PADDING bytes past the end of a text, so
// texts come as padded_string_view (PaddedText makes one). Every value a reader does
// not take is still checked (walk), and small members become trees through
// json_text::parse, so a document is accepted only when it is valid JSON as a whole.
// Errors of either parser come out as SyntaxError.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "support/json_text.h"

namespace bv::json_read {

namespace od = simdjson::ondemand;

// Text that is no JSON (or nests deeper than json_text::kMaxDepth).
struct SyntaxError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A copy of a text with the padding the parser needs.
class PaddedText {
public:
    explicit PaddedText(std::string_view text);
    simdjson::padded_string_view view() const {
        return simdjson::padded_string_view(text_.data(), text_.size() - simdjson::SIMDJSON_PADDING, text_.size());
    }

private:
    std::string text_;
};

// Parses `text` and hands the document to `read(od::document&)`; afterwards nothing but
// white space may follow the value read. simdjson's and nlohmann's errors become
// SyntaxError; the errors `read` throws itself pass unchanged.
template <class F>
auto with_document(simdjson::padded_string_view text, F&& read) -> decltype(read(std::declval<od::document&>()));

// The key of an object member, unescaped only when it holds an escape.
std::string_view key(od::field& f);

// Consumes one value, checking it all (numbers, strings, nesting). `depth` is the
// number of containers around it.
void walk(od::value v, std::size_t depth = 1);

// One value as a tree (checked by json_text::parse).
ojson tree(od::value v);

// Throws SyntaxError for anything after the document's value.
void expect_end(od::document& doc);

[[noreturn]] void fail(simdjson::error_code code);

template <class F>
auto with_document(simdjson::padded_string_view text, F&& read) -> decltype(read(std::declval<od::document&>())) {
    od::parser parser;
    // The document itself is one level more than the nesting its members may have.
    if (auto err = parser.allocate(text.length(), json_text::kMaxDepth + 1)) fail(err);
    try {
        od::document doc = parser.iterate(text);
        return read(doc);
    } catch (const simdjson::simdjson_error& e) {
        fail(e.error());
    }
}

}  // namespace bv::json_read
