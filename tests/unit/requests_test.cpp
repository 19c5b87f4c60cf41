// The commands' one reader: defaults for absent members, the page's loose numbers, and a
// member of the wrong kind refused with its name.
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "server/protocol/messages.h"
#include "server/protocol/requests.h"

namespace bv::protocol {
namespace {

TEST(Requests, MembersReadByTheirKind) {
    // The message text is just the label shown when a case fails; each check parses its own input.
    struct Case {
        const char* message;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {R"({"type": "replay_step"})",
         [] {
             const auto r = read_request<ReplayStep>(ojson::parse(R"({"type": "replay_step"})"));
             EXPECT_EQ(r.direction, "forward");
             EXPECT_EQ(r.bars, 1);
         }},
        {"whole numbers: a text of digits, a real truncated",
         [] {
             // The messages need no type member here: the template argument decides which members
             // are read.
             EXPECT_EQ(read_request<ReplayStep>(ojson::parse(R"({"bars": "3"})")).bars, 3);
             EXPECT_EQ(read_request<ReplayStep>(ojson::parse(R"({"bars": 2.9})")).bars, 2);
             // A null counts as absent and takes the default, while other wrong kinds are refused.
             EXPECT_EQ(read_request<ReplayStep>(ojson::parse(R"({"direction": null})")).direction, "forward");
         }},
        {"price levels: null, false, 0 and an empty text are none",
         [] {
             for (const char* unset : {"null", "false", "0", "\"\"", "0.0"}) {
                 // Splices each JSON value into the message as it stands, so the last but one
                 // entry is an empty JSON text and not a missing value.
                 const auto r = read_request<TradeOpen>(ojson::parse(std::string(R"({"stop_loss": )") + unset + "}"));
                 EXPECT_FALSE(r.stop_loss) << unset;
             }
             const auto r = read_request<TradeOpen>(ojson::parse(R"({"stop_loss": "1.25", "take_profit": 1.5})"));
             EXPECT_EQ(r.stop_loss, 1.25);
             EXPECT_EQ(r.take_profit, 1.5);
             EXPECT_EQ(r.lot_size, 0.01);
         }},
        {"level changes: absent keeps, null removes, a number sets",
         [] {
             const auto r = read_request<TradeModify>(ojson::parse(R"({"trade_id": "a", "stop_loss": null, "take_profit": 2})"));
             EXPECT_EQ(r.trade_id, "a");
             // The member is an optional inside an optional. The outer one tells whether the level
             // was sent, the inner one holds the number or nothing for a removal. This assertion
             // must come first, since the next line looks inside the outer one.
             ASSERT_TRUE(r.stop_loss);
             EXPECT_FALSE(*r.stop_loss);
             // Comparing with an optional matches the inner level, so this checks both that the
             // member was sent and that it holds 2.
             EXPECT_EQ(r.take_profit, std::optional<double>(2.0));
             EXPECT_FALSE(r.entry_price);
         }},
        {"timeframes: a known code; none in a side slot for null or an empty text",
         [] {
             // H4 is four hours, 4 x 3600 = 14400 seconds.
             EXPECT_EQ(read_request<BacktestStart>(ojson::parse(R"({"timeframe": "H4"})")).timeframe.seconds, 14400);
             EXPECT_EQ(read_request<BacktestStart>(ojson::parse("{}")).timeframe.text(), "M5");
             for (const char* none : {"null", "\"\""})
                 EXPECT_FALSE(read_request<ReplayHtf>(ojson::parse(std::string(R"({"timeframe": )") + none + "}")).timeframe)
                     << none;
             EXPECT_EQ(read_request<ReplayHtf>(ojson::parse(R"({"timeframe": "D"})")).timeframe->text(), "D");
         }},
        {"flags by truthiness; any value as sent",
         [] {
             // The number 1 counts as true and an empty text as false, while drawings keeps the
             // JSON list as it came.
             const auto r = read_request<BacktestSave>(ojson::parse(R"({"overwrite": 1, "drawings": [{"k": 1}]})"));
             EXPECT_TRUE(r.overwrite);
             EXPECT_EQ(r.drawings.size(), 1u);
             EXPECT_FALSE(read_request<BacktestSave>(ojson::parse(R"({"overwrite": ""})")).overwrite);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        c.check();
    }
}

TEST(Requests, WrongKindsAreRefusedNamingTheMember) {
    // The code has a default because most refusals share it; a case names its own where the
    // timeframe is text but not a known code.
    struct Bad {
        std::function<void()> read;
        const char* says;
        const char* code = "message_invalid";
    };
    // The first argument serves only for its type, which picks the request to read. The lambda
    // copies the text pointer, which stays valid because the callers pass string literals.
    auto read = [](auto tag, const char* text) {
        return [=] { read_request<decltype(tag)>(ojson::parse(text)); };
    };
    // The message names the member and shows what came: texts in quotes, numbers, true and null as
    // written, objects and lists by their kind. So true is not read as 1 for a whole number, and
    // codes are matched by case, so h1 is unknown. The accented letters are written as UTF-8
    // bytes; a hex escape takes in every hex digit after it, so text that follows one must not
    // begin with a digit or a letter from a to f.
    const std::vector<Bad> cases = {
        {read(ReplayStep{}, R"({"bars": "abc"})"), "'bars' debe ser un n\xC3\xBAmero entero, no 'abc'"},
        {read(ReplayStep{}, R"({"bars": true})"), "'bars' debe ser un n\xC3\xBAmero entero, no true"},
        {read(ReplayStep{}, R"({"direction": 1})"), "'direction' debe ser texto, no 1"},
        {read(TradeOpen{}, R"({"lot_size": {"n": 1}})"), "'lot_size' debe ser un n\xC3\xBAmero, no un objeto"},
        {read(TradeOpen{}, R"({"stop_loss": [1]})"), "'stop_loss' debe ser un n\xC3\xBAmero, no una lista"},
        {read(TradeModify{}, R"({"take_profit": "x"})"), "'take_profit' debe ser un n\xC3\xBAmero, no 'x'"},
        {read(ReplayHtf{}, R"({"timeframe": 240})"), "'timeframe' debe ser texto, no 240"},
        {read(ReplayPause{}, R"({"current_index": []})"), "'current_index' debe ser un n\xC3\xBAmero entero, no una lista"},
        // An unknown timeframe is no silent default.
        {read(BacktestStart{}, R"({"timeframe": "M7"})"), "Temporalidad no v\xC3\xA1lida: M7", "timeframe_invalid"},
        {read(ChangeTimeframe{}, R"({"timeframe": "h1"})"), "Temporalidad no v\xC3\xA1lida: h1", "timeframe_invalid"},
        {read(ChangeTimeframe{}, R"({"timeframe": null})"), "'timeframe' debe ser texto, no null"},
        {read(ReplayHtf{}, R"({"timeframe": "H2"})"), "Temporalidad no v\xC3\xA1lida: H2", "timeframe_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        try {
            c.read();
            // Reached when nothing was thrown. It records the failure and lets the remaining cases
            // run; an exception of another type would end the test instead.
            ADD_FAILURE() << "accepted";
        } catch (const RequestError& e) {
            EXPECT_EQ(std::string(e.what()), c.says);
            EXPECT_EQ(e.code, c.code);
        }
    }
}

// The small messages' texts: the type first, then the members in their list's order
// (a session's members in the middle of a message where they belong), nulls for the
// unset ones, and text escaped.
TEST(Messages, WrittenTypeFirstInMemberOrder) {
    // The session's members form a nested first part of the struct, yet in the text session_id
    // comes before them. The end date is left unset to show that it is written as null and not
    // left out.
    const BacktestRevealed revealed{SessionInfo{"EUR_USD H1", std::nullopt, BlindState::revealed}, "s1", "2026-03-02",
                                    "2026-01-01"};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {message_text(Error{"Temporalidad no v\xC3\xA1lida: \"M7\"", "timeframe_invalid"}),
         R"({"type":"error","message":"Temporalidad no v\u00e1lida: \"M7\"","code":"timeframe_invalid"})"},
        {message_text(revealed),
         R"({"type":"backtest_revealed","session_id":"s1","name":"EUR_USD H1","end_date":null,"blind":"revealed",)"
         R"("target_date":"2026-03-02","from_date":"2026-01-01"})"},
        {message_text(BacktestStopped{}), R"({"type":"backtest_stopped"})"},
        {message_text(TagsUpdated{ojson("t1"), {"a", "b"}}), R"({"type":"tags_updated","trade_id":"t1","tags":["a","b"]})"},
        {message_text(BacktestProgress{42, 1000}), R"({"type":"backtest_progress","percent":42,"count":1000})"},
    };
    // Compares the text itself and not parsed JSON, because a parsed comparison could miss a
    // change in spacing or escaping.
    for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace bv::protocol
