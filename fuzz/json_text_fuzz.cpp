// The JSON text writer: whatever untrusted text parses, each written style parses back
// to the same value (the compact text of both agrees), and the bounded writer gives the
// same text or nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/json_text.h"

using namespace bv::json_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bv::ojson v;
    try {
        v = parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    const std::string compact = dump(v);
    for (Style style : {Style::compact, Style::line, Style::indented}) {
        const std::string text = dump(v, style);
        for (unsigned char ch : text)
            if (ch >= 0x80) std::abort();   // pure ASCII
        if (dump(bv::ojson::parse(text)) != compact) std::abort();
        const auto bounded = dump_within(v, style, {text.size(), kMaxDepth});
        if (!bounded || *bounded != text) std::abort();
        if (!text.empty() && dump_within(v, style, {text.size() - 1, kMaxDepth})) std::abort();
    }
    return 0;
}
