/*
 * Sorts a start failure by the words found in its text and runs the action that fits.
 * handle_start_failure gets the kind from classify_start_failure, calls one of the callbacks it
 * was given and turns the outcome into an exit status.
 */
#include "start_failure.h"

#include "dialog_texts.h"

namespace bv {

namespace {

// Only A to Z change; other bytes, including those of UTF-8 sequences, pass through.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

StartFailure classify_start_failure(std::string_view failure_text) {
    const std::string lower = ascii_lower(failure_text);
    // Tested first, so a text naming both coreclr and webview2 counts as dotnet_interop.
    for (std::string_view name : DOTNET_INTEROP_NAMES)
        if (lower.find(name) != std::string::npos) return StartFailure::dotnet_interop;
    if (lower.find("webview2") != std::string::npos || lower.find("edge") != std::string::npos)
        return StartFailure::webview2;
    return StartFailure::generic;
}

int handle_start_failure(std::string_view failure_text, const StartFailureActions& actions) {
    switch (classify_start_failure(failure_text)) {
    case StartFailure::dotnet_interop:
        // A usable runtime means the failure needs no explanation of ours.
        actions.check_dotnet_runtime();
        // Reached only when the check returns; the other two kinds end with 1.
        return 0;
    case StartFailure::webview2:
        actions.show_webview2_dialog();
        return 1;
    case StartFailure::generic:
        break;
    }
    actions.show_start_error_dialog(start_error_text(failure_text));
    return 1;
}

}  // namespace bv
