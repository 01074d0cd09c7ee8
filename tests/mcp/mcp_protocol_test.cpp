/*
 * Feeds JSON-RPC messages straight into the dispatcher, without a socket, and checks the answers
 * agents would read. One half runs calls through recording_context, whose handlers store the
 * arguments they get in a shared SeenArgs, so a test can tell what was parsed and whether a
 * handler ran at all. The other half builds contexts with mcp_build_context and compares the tool
 * list and its schemas with fixed text. Comparisons through mcp_dump are exact, so member order
 * and spelling count.
 */
#include "mcp/mcp_protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/mcp_handlers.h"
#include "mcp/mcp_server.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::mcp {
namespace {

using nlohmann::json;

// What the last handler call received.
struct SeenArgs {
  // Stays empty until a handler runs, which is how tests prove that a refused call never reached
  // one.
  std::string tool;
  McpToolArgs args;
};

// A context whose handlers record their arguments and answer "ok".
McpServerContext recording_context(std::shared_ptr<SeenArgs> seen, std::set<McpGroup> groups) {
  // Walks the server's own tool table, so a tool added there gets a recording handler without a
  // change here. Groups not asked for stay off and get no handlers.
  McpServerContext c;
  for (const auto& spec : mcp_tool_specs()) {
    if (!groups.contains(spec.group)) continue;
    c.groups[static_cast<std::size_t>(spec.group)] = true;
    std::string name(spec.name);
    // Each handler keeps its own copy of the name and a share of seen, so the context can be
    // copied or returned without leaving dangling references.
    c.handlers[name] = [seen, name](const McpToolArgs& a) -> core::Result<std::string> {
      seen->tool = name;
      seen->args = a;
      return std::string("ok");
    };
  }
  return c;
}

// A discarded value for arguments means that the member is not sent at all. Null could not serve
// for that, since it is a value a client may really send.
json call(const McpServerContext& c, std::string_view tool, json arguments, json id = 1) {
  json msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}}}};
  if (!arguments.is_discarded()) msg["params"]["arguments"] = std::move(arguments);
  return mcp_dispatch_method(msg, c);
}

// at() throws when the answer holds no error, so an unexpected success fails the test instead of
// giving an empty message.
std::string error_message(const json& answer) { return answer.at("error").at("message").get<std::string>(); }
int error_code(const json& answer) { return answer.at("error").at("code").get<int>(); }

class McpProtocol : public ::testing::Test {
protected:
  // Must stay above all_, whose initialiser copies it: members are initialised in the order of
  // their declaration.
  std::shared_ptr<SeenArgs> seen_ = std::make_shared<SeenArgs>();
  McpServerContext all_ = recording_context(seen_, {McpGroup::Direct, McpGroup::NotesRead, McpGroup::BoardsRead,
                                                    McpGroup::NotesWrite, McpGroup::BoardsWrite, McpGroup::Calendar});
};

// A known version is echoed, so "2024-11-05" comes back as it is. An unknown version, a number,
// params of the wrong type and absent params all get "2025-06-18" rather than an error.
TEST_F(McpProtocol, InitializeNegotiatesOneOfTheThreeVersionsElseTheLatest) {
  struct Case {
    json params;
    std::string expected;
  } cases[] = {
      {json{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {json{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
      {json{{"protocolVersion", "2099-01-01"}}, "2025-06-18"},
      {json{{"protocolVersion", 20250618}}, "2025-06-18"},
      {json::array(), "2025-06-18"},
      {json(), "2025-06-18"},
  };
  for (const auto& c : cases) {
    json msg{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "initialize"}};
    // A null case stands for a message without a params member.
    if (!c.params.is_null()) msg["params"] = c.params;
    const std::string out = mcp_dump(mcp_dispatch_method(msg, all_));
    EXPECT_EQ(out, R"({"id":7,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":")" + c.expected +
                       R"(","serverInfo":{"name":"Quelby","version":"1.5.0"}}})")
        << c.params.dump();
  }
}

TEST_F(McpProtocol, MethodsAreExactAndIdsComeBackUnchanged) {
  // An object and even a null are copied back as ids. A null id still makes this a request with an
  // answer, unlike a message with no id member.
  for (const json& id : {json("abc"), json(42), json{{"k", 1}}, json(nullptr)}) {
    const json answer = mcp_dispatch_method(json{{"id", id}, {"method", "ping"}}, all_);
    EXPECT_EQ(answer.at("id"), id);
    EXPECT_EQ(answer.at("result"), json::object());
  }
  // A well-formed but unknown method gives -32601, while the malformed messages below give -32600.
  const json upper = mcp_dispatch_method(json{{"id", 1}, {"method", "Ping"}}, all_);
  EXPECT_EQ(error_code(upper), -32601);
  EXPECT_EQ(error_message(upper), "Method not found");
  // In turn: a batch, which is refused even though its one entry is valid, an object without a
  // method, a method that is not a string, and a message that is no object.
  for (const json& bad : {json::array({json{{"id", 1}, {"method", "ping"}}}), json{{"id", 3}}, json{{"id", 3}, {"method", 5}},
                          json("ping")}) {
    const json answer = mcp_dispatch_method(bad, all_);
    EXPECT_EQ(mcp_dump(answer.at("error")), R"({"code":-32600,"message":"Invalid request"})") << bad.dump();
  }
  // An array has no id to copy: null.
  EXPECT_TRUE(mcp_dispatch_method(json::array(), all_).at("id").is_null());
}

TEST_F(McpProtocol, ToolCallEnvelopeErrors) {
  // Only absent params are reported as such; params of the wrong type, here a string, are reported
  // as a missing tool name. Names match by exact case, so "Get_Note" is unknown.
  struct Case {
    json params;  // discarded: no params member
    std::string message;
  } cases[] = {
      {json(json::value_t::discarded), "Missing params"},
      {json("get_note"), "Missing tool name"},
      {json::object(), "Missing tool name"},
      {json{{"name", 3}}, "Missing tool name"},
      {json{{"name", "no_such_tool"}}, "Unknown tool"},
      {json{{"name", "Get_Note"}}, "Unknown tool"},
  };
  for (const auto& c : cases) {
    json msg{{"id", 1}, {"method", "tools/call"}};
    if (!c.params.is_discarded()) msg["params"] = c.params;
    const json answer = mcp_dispatch_method(msg, all_);
    EXPECT_EQ(error_code(answer), -32602) << c.params.dump();
    EXPECT_EQ(error_message(answer), c.message) << c.params.dump();
  }
}

TEST_F(McpProtocol, UnknownIsCheckedBeforeDisabledAndDisabledBeforeArguments) {
  // With only the direct group on, the create_note call below has a blank title as well, yet the
  // answer names the settings: the group is checked first. The misspelt create_notes is unknown
  // whatever the groups are.
  const McpServerContext direct_only = recording_context(seen_, {McpGroup::Direct});
  // The refusal names the setting that turns the tool's group on.
  EXPECT_EQ(error_message(call(direct_only, "create_note", json{{"title", "   "}})),
            "Tool disabled: turn on the settings mcp_notes_read_enabled and mcp_notes_write_enabled");
  EXPECT_EQ(error_message(call(direct_only, "get_note", json::object())),
            "Tool disabled: turn on the setting mcp_notes_read_enabled");
  // Boards have no setting of their own here; reading them hangs on the same setting as reading
  // notes.
  EXPECT_EQ(error_message(call(direct_only, "get_board", json{{"board_id", "b1"}})),
            "Tool disabled: turn on the setting mcp_notes_read_enabled");
  EXPECT_EQ(error_message(call(direct_only, "create_notes", json::object())), "Unknown tool");
  // Without the calendar group the calendar tool still answers, with no events.
  const json events = call(direct_only, "get_upcoming_events", json::object());
  // No handler exists for this tool in direct_only, so the empty list comes from the dispatcher
  // itself, as the untouched seen_ confirms.
  EXPECT_EQ(mcp_dump(events.at("result")), R"({"content":[{"text":"[]","type":"text"}]})");
  EXPECT_TRUE(seen_->tool.empty());
}

TEST_F(McpProtocol, StringArgumentsAreTrimmedOrKeptRawAsTheToolAsks) {
  ASSERT_TRUE(call(all_, "get_note", json{{"id", "  abc \t"}}).contains("result"));
  // An id is trimmed on both sides, so a padded id from an agent still finds its note.
  EXPECT_EQ(seen_->args.text("id"), "abc");
  ASSERT_TRUE(call(all_, "inject_text", json{{"text", "  two spaces  "}}).contains("result"));
  // Text to inject keeps its outer spaces, because they are part of what is to be inserted.
  EXPECT_EQ(seen_->args.text("text"), "  two spaces  ");
  ASSERT_TRUE(call(all_, "enhance_text", json{{"text", "x"}, {"mode", ""}}).contains("result"));
  // An empty mode reaches the handler as an empty string and not as absent, unlike the blank
  // notebook_id further down.
  EXPECT_EQ(seen_->args.text("mode"), "");
  // A note's content is a required text like the others: trimmed, and refused when blank.
  ASSERT_TRUE(call(all_, "create_note", json{{"title", " T "}, {"content", "\n  indented\n"}}).contains("result"));
  EXPECT_EQ(seen_->args.text("title"), "T");
  EXPECT_EQ(seen_->args.text("content"), "indented");
  // The last entry mixes line break, tab and the ideographic space U+3000, so blank is judged by
  // more than ASCII white space.
  for (const char* blank : {"", "   ", "\n\t \u3000"}) {
    EXPECT_EQ(error_message(call(all_, "create_note", json{{"title", "T"}, {"content", blank}})),
              "content argument is required");
    EXPECT_EQ(error_message(call(all_, "update_note", json{{"id", "i"}, {"title", "T"}, {"content", blank}})),
              "content argument is required");
  }
  // A blank or null optional text is left out, as if it were not sent.
  for (const json& absent : {json("   "), json(nullptr)}) {
    ASSERT_TRUE(call(all_, "list_notes", json{{"notebook_id", absent}}).contains("result")) << absent.dump();
    // nullopt, not an empty string, so a handler need not tell a blank filter from none.
    EXPECT_EQ(seen_->args.text("notebook_id"), std::nullopt);
  }
}

// What the tool's own schema in "tools/list" refuses, the call refuses too,
// naming the argument; the handler never runs.
TEST_F(McpProtocol, ArgumentsThatBreakTheirSchemaAreRefusedNamingThem) {
  // Element messages count from zero, so the 3 in {"a", 3} is reported as tags[1]. lead_times
  // differs: one bad element is blamed on the whole array. Enum values match by exact case, so
  // "dictation" is refused where "Dictation" is meant.
  struct Case {
    std::string tool;
    json args;
    std::string message;
  } cases[] = {
      {"list_notes", json{{"notebook_id", 7}}, "notebook_id must be a string"},
      {"search_notes", json{{"query", "q"}, {"notebook_id", json::array({"nb"})}}, "notebook_id must be a string"},
      {"get_history", json{{"limit", "ten"}}, "limit must be an integer"},
      {"search_notes_semantic", json{{"query", "q"}, {"limit", 2.5}}, "limit must be an integer"},
      {"get_upcoming_events", json{{"limit", true}}, "limit must be an integer"},
      {"get_history", json{{"format", "xml"}}, "format must be one of: json, text"},
      {"get_history", json{{"format", 1}}, "format must be a string"},
      {"enhance_text", json{{"text", "t"}, {"mode", 5}}, "mode must be a string"},
      {"filter_notes", json{{"source", "dictation"}}, "source must be one of: Dictation, Agent, Meeting, Manual"},
      {"update_note", json{{"id", "i"}, {"title", "t"}, {"content", "c"}, {"tags", "work"}}, "tags must be an array"},
      {"update_note", json{{"id", "i"}, {"title", "t"}, {"content", "c"}, {"tags", json::array({"a", 3})}},
       "tags[1] must be a string"},
      {"set_todo_due", json{{"note_id", "n"}, {"due", 20261225}}, "due must be a string"},
      {"set_note_lead_times", json{{"note_id", "n"}, {"lead_times", json::array({15, "30"})}},
       "lead_times must be an array of integers or null"},
      {"reorder_columns", json{{"board_id", "b"}, {"column_ids", json::array({"c1", 2})}}, "column_ids[1] must be a string"},
      {"set_column_wip_limit", json{{"board_id", "b"}, {"column_id", "c"}, {"limit", "3"}}, "limit must be an integer"},
      {"update_card", json{{"card_id", "c"}, {"title", false}}, "title must be a string"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so a handler run in one case cannot be taken for a run in the next.
    seen_->tool.clear();
    const json answer = call(all_, c.tool, c.args);
    ASSERT_TRUE(answer.contains("error")) << c.tool << " " << c.args.dump() << " " << answer.dump();
    EXPECT_EQ(error_code(answer), -32602);
    EXPECT_EQ(error_message(answer), c.message) << c.tool << " " << c.args.dump();
    EXPECT_TRUE(seen_->tool.empty()) << "the handler ran for " << c.tool;
  }
}

TEST_F(McpProtocol, RefusedArgumentsNameTheFirstFailingOne) {
  // A required text of the wrong type gets the "is required" message, not the "must be a string"
  // that optional ones get. Arguments sent as an array count as having no members, so create_note
  // asks for its title. Null cards are treated like absent ones, while an empty column_ids has a
  // message of its own.
  struct Case {
    std::string tool;
    json args;
    std::string message;
  } cases[] = {
      {"create_note", json{{"title", "   "}, {"content", "x"}}, "title argument is required"},
      {"create_note", json{{"title", "t"}, {"content", 5}}, "content argument is required"},
      {"create_note", json::array(), "title argument is required"},
      {"get_note", json(json::value_t::discarded), "id argument is required"},
      {"inject_text", json{{"text", " \n "}}, "inject_text requires a non-empty text argument"},
      {"enhance_text", json{{"text", 3}}, "enhance_text requires a non-empty text argument"},
      {"set_note_todo", json{{"note_id", "n"}, {"is_todo", "true"}}, "is_todo argument is required (boolean)"},
      {"move_card", json{{"card_id", "c"}, {"to_column_id", "k"}, {"new_order", "2"}},
       "new_order argument is required (number)"},
      {"set_note_lead_times", json{{"note_id", "n"}, {"lead_times", "15"}}, "lead_times must be an array of integers or null"},
      {"reorder_columns", json{{"board_id", "b"}, {"column_ids", json::array()}}, "column_ids must be a non-empty array of strings"},
      {"reorder_columns", json{{"board_id", "b"}}, "column_ids argument is required (array of strings)"},
      {"set_card_labels", json{{"card_id", "c"}, {"labels", "x"}}, "labels argument is required (array; pass [] to clear)"},
      {"add_cards_to_board", json{{"board_id", "b"}}, "cards argument is required"},
      {"add_cards_to_board", json{{"board_id", "b"}, {"cards", nullptr}}, "cards argument is required"},
      {"add_cards_to_board", json{{"cards", json::array({"t"})}}, "board_id argument is required"},
  };
  for (const auto& c : cases) {
    seen_->tool.clear();
    const json answer = call(all_, c.tool, c.args);
    ASSERT_TRUE(answer.contains("error")) << c.tool << " " << c.args.dump();
    EXPECT_EQ(error_code(answer), -32602);
    EXPECT_EQ(error_message(answer), c.message) << c.tool << " " << c.args.dump();
    EXPECT_TRUE(seen_->tool.empty()) << "the handler ran for " << c.tool;
  }
}

TEST_F(McpProtocol, CountsTakeOnlyNonNegativeIntegersAndClampWhereAsked) {
  // Absent and null give the tool's default, 5 for the semantic search. That tool clamps to 1
  // through 50, so 0 becomes 1 and 500 becomes 50. A negative count is not refused: -3 for
  // get_history falls back to its default of 10.
  struct Case {
    std::string tool;
    json limit;  // discarded: absent
    std::uint64_t expected;
  } cases[] = {
      {"search_notes_semantic", json(json::value_t::discarded), 5},
      {"search_notes_semantic", 0, 1},
      {"search_notes_semantic", 500, 50},
      {"search_notes_semantic", 7, 7},
      {"search_notes_semantic", 7.0, 7},  // an integer to the schema
      {"search_notes_semantic", nullptr, 5},
      {"get_upcoming_events", 75, 50},
      {"get_upcoming_events", 0, 1},
      {"get_history", 0, 0},  // not clamped here: the handler reads 0 as 1
      {"get_history", 1000, 1000},
      {"get_history", -3, 10},
  };
  for (const auto& c : cases) {
    // The query is there for search_notes_semantic; the other two tools accept the extra member
    // without complaint.
    json args{{"query", "q"}};
    if (!c.limit.is_discarded()) args["limit"] = c.limit;
    ASSERT_TRUE(call(all_, c.tool, args).contains("result")) << c.tool;
    // c.expected is compared with the parsed count, so clamping has to happen before the handler
    // is called.
    EXPECT_EQ(seen_->args.count("limit"), c.expected) << c.tool << " limit " << c.limit.dump();
  }
}

TEST_F(McpProtocol, LeadTimesTagsAndNumbers) {
  ASSERT_TRUE(call(all_, "set_note_lead_times", json{{"note_id", "n"}, {"lead_times", nullptr}}).contains("result"));
  // Null and an empty array must stay apart: null arrives as nullopt, while [] arrives as a list
  // with no entries.
  EXPECT_EQ(seen_->args.minutes("lead_times"), std::nullopt);
  ASSERT_TRUE(call(all_, "set_note_lead_times", json{{"note_id", "n"}, {"lead_times", json::array({15, -5, 60})}})
                  .contains("result"));
  // The list is unsigned, so -5 is dropped rather than wrapped into a huge number; the entries
  // around it keep their order.
  EXPECT_EQ(seen_->args.minutes("lead_times"), (std::vector<std::uint32_t>{15, 60}));
  ASSERT_TRUE(call(all_, "set_note_lead_times", json{{"note_id", "n"}, {"lead_times", json::array()}}).contains("result"));
  EXPECT_EQ(seen_->args.minutes("lead_times"), std::vector<std::uint32_t>{});
  ASSERT_TRUE(call(all_, "update_note",
                   json{{"id", "i"}, {"title", "t"}, {"content", "c"}, {"tags", json::array({" a ", "", "b"})}})
                  .contains("result"));
  // Each tag is trimmed and blank ones are dropped, so " a ", "" and "b" become two tags.
  EXPECT_EQ(seen_->args.list("tags"), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(call(all_, "move_card", json{{"card_id", "c"}, {"to_column_id", "k"}, {"new_order", 2}}).contains("result"));
  // An integer is accepted where the schema says number and reaches the handler as a double.
  EXPECT_EQ(seen_->args.number("new_order"), 2.0);
}

// The agent's model reads a failure as the call's text; a JSON-RPC error
// would end the call inside the client instead.
TEST_F(McpProtocol, AHandlerFailureIsAResultFlaggedIsError) {
  // The two handlers fail in different ways, one by returning an error and one by throwing. Both
  // must end as a result with isError set, so an exception may not escape the dispatcher.
  McpServerContext c;
  c.groups[static_cast<std::size_t>(McpGroup::Direct)] = true;
  c.handlers["get_history"] = [](const McpToolArgs&) -> core::Result<std::string> {
    return core::fail(core::ErrorKind::Io, "history is on fire");
  };
  c.handlers["enhance_text"] = [](const McpToolArgs&) -> core::Result<std::string> {
    throw std::runtime_error("the model fell over");
  };
  EXPECT_EQ(mcp_dump(call(c, "get_history", json::object(), "x")),
            R"({"id":"x","jsonrpc":"2.0","result":{"content":[{"text":"history is on fire","type":"text"}],"isError":true}})");
  EXPECT_EQ(mcp_dump(call(c, "enhance_text", json{{"text", "t"}}, 2)),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"the model fell over","type":"text"}],"isError":true}})");
}

// A tool's answer is written by hand (a listing of every note is escaped
// where it lies), so each byte must come out as the JSON writer writes it,
// whether the text's buffer has room to spare or none.
TEST(McpToolAnswer, EveryByteIsWrittenAsTheJsonWriterWritesIt) {
  std::string every_byte;
  // Covers the control characters, the quote and the backslash, which need escapes, next to plain
  // ASCII. It stops below 0x80 because a higher byte on its own is not valid UTF-8; those cases
  // are in texts.
  for (int b = 0; b < 0x80; ++b) every_byte.push_back(static_cast<char>(b));
  // The last two entries hold valid multi-byte characters and broken ones: a stray byte, a
  // sequence cut short by a letter, and one cut short by the end of the text.
  const std::string texts[] = {
      "",
      "plain text",
      every_byte,
      R"([{"id":"n1","content":"line one\nline \"two\"\\path"}])",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\x7F",
      "broken \xff and \xE2\x82z and \xC3",
  };
  // Ids are written into the same answer, so they include one with a quote to escape and one that
  // is a nested object.
  const json ids[] = {1, "x\"y", nullptr, json{{"k", json::array({1, 2})}}};
  for (const std::string& text : texts) {
    for (bool room : {false, true}) {
      for (bool failed : {false, true}) {
        McpServerContext c;
        c.groups[static_cast<std::size_t>(McpGroup::Direct)] = true;
        c.handlers["get_history"] = [text, room, failed](const McpToolArgs&) -> core::Result<std::string> {
          std::string out = text;
          if (room) out.reserve(text.size() * 8 + 256);
          else out.shrink_to_fit();
          // The same text goes through the error path too, since a failure's message is also sent
          // as the content text.
          if (failed) return core::fail(core::ErrorKind::Io, std::move(out));
          return out;
        };
        for (const json& id : ids) {
          // The replace handler is needed because dump() throws on invalid UTF-8 by default, which
          // would abort the trace for the broken texts.
          SCOPED_TRACE(testing::Message() << json(text).dump(-1, ' ', true, json::error_handler_t::replace)
                                          << " room " << room << " failed " << failed << " id " << id.dump());
          // Prepares and runs in two steps, since mcp_run_call returns the finished text. Only a
          // call that is ready to run comes back as McpPreparedCall; the null check catches a
          // direct answer.
          auto d = mcp_prepare_method(json{{"id", id}, {"method", "tools/call"}, {"params", {{"name", "get_history"}}}}, c);
          auto* prepared = std::get_if<McpPreparedCall>(&d);
          ASSERT_NE(prepared, nullptr);
          // The expected text is built as a JSON value and dumped, so the escaping is judged by
          // the library and not by a second hand-written copy.
          json want{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
          if (failed) want["result"]["isError"] = true;
          EXPECT_EQ(mcp_run_call(*prepared), mcp_dump(want));
        }
      }
    }
  }
}

// The mere presence of an id decides: with "id": null the message is still a request. An array is
// never a notification, even when its entry has a method.
TEST(McpNotification, OnlyAStringMethodWithoutAnyIdMember) {
  EXPECT_TRUE(mcp_is_notification(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  EXPECT_FALSE(mcp_is_notification(json{{"method", "ping"}, {"id", nullptr}}));
  EXPECT_FALSE(mcp_is_notification(json{{"method", 3}}));
  EXPECT_FALSE(mcp_is_notification(json::array({json{{"method", "ping"}}})));
}

// ---- the tool list ----------------------------------------------------------

std::vector<std::string> tool_names(const json& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.at("name").get<std::string>());
  return names;
}

// The dependencies are left empty because these tests list tools or get refused before a handler
// runs; no handler from this context is called.
McpServerContext built_context(bool notes_read, bool notes_write, bool calendar) {
  McpServerOptions o;
  o.token = "t";
  o.notes_read = notes_read;
  o.notes_write = notes_write;
  o.calendar = calendar;
  return mcp_build_context(o, McpToolDeps{});
}

// Writing alone opens nothing: with notes_read off and notes_write on, the list stays at the three
// direct tools. notes_read brings the note and the board reads together, and the calendar depends
// on neither of them.
TEST(McpToolList, FollowsTheGroupsOfTheStart) {
  const std::vector<std::string> direct = {"get_history", "inject_text", "enhance_text"};
  const std::vector<std::string> notes_read = {"list_notebooks",     "list_notes",        "get_note",
                                               "search_notes",       "search_notes_semantic", "get_backlinks",
                                               "get_graph",          "get_note_revisions", "get_trashed_notes",
                                               "filter_notes"};
  const std::vector<std::string> boards_read = {"list_boards",  "get_board",    "list_note_boards",    "get_card",
                                                "search_cards", "get_my_tasks", "cards_linked_to_note"};
  const std::vector<std::string> notes_write = {
      "create_note",         "update_note",     "delete_note",     "move_note",       "set_note_todo",
      "toggle_todo_complete", "set_todo_due",   "set_reminder",    "set_note_lead_times", "create_notebook",
      "rename_notebook",     "delete_notebook", "restore_note"};
  const std::vector<std::string> boards_write = {
      "create_board_from_note", "add_cards_to_board",   "move_card",          "create_board",
      "rename_board",           "delete_board",         "add_column",         "rename_column",
      "delete_column",          "reorder_columns",      "set_column_wip_limit", "set_column_color",
      "create_card",            "update_card",          "set_card_completed", "set_card_due",
      "set_card_reminder",      "set_card_lead_times",  "set_card_labels",    "add_checklist_item",
      "toggle_checklist_item",  "delete_checklist_item", "add_card_comment",  "link_card_to_note",
      "delete_card"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The order of the joins is part of the check, because the lists are compared element by
  // element: reads come before writes, and notes before boards in each.
  const auto reads = join(join(direct, notes_read), boards_read);
  EXPECT_EQ(tool_names(mcp_list_tools(built_context(false, false, false))), direct);
  EXPECT_EQ(tool_names(mcp_list_tools(built_context(false, true, false))), direct);
  EXPECT_EQ(tool_names(mcp_list_tools(built_context(false, true, true))), join(direct, {"get_upcoming_events"}));
  EXPECT_EQ(tool_names(mcp_list_tools(built_context(true, false, false))), reads);
  const auto all = join(join(join(reads, notes_write), boards_write), {"get_upcoming_events"});
  EXPECT_EQ(tool_names(mcp_list_tools(built_context(true, true, true))), all);
  // 3 direct, 10 note reads, 7 board reads, 13 note writes, 25 board writes and 1 calendar tool
  // make 59.
  EXPECT_EQ(all.size(), 59u);  // every tool the server knows, in its list order
  std::vector<std::string> known;
  for (const auto& spec : mcp_tool_specs()) known.emplace_back(spec.name);
  // Ties the table to the names written out above, so a tool added to the table fails here until
  // it is listed in its group.
  EXPECT_EQ(known, all);
}

// The board schemas where they differ from their neighbours.
TEST(McpToolList, BoardSchemasAsAgentsReadThem) {
  const json tools = mcp_list_tools(built_context(true, true, false));
  // An absent tool gives an empty string, which matches no expected text, so it shows up as a
  // failed comparison.
  auto find = [&](std::string_view name) {
    for (const auto& t : tools)
      if (t.at("name") == name) return mcp_dump(t);
    return std::string();
  };
  // The raw strings use the delimiter j because some descriptions end in a bracket followed by a
  // quote, as in "(overdue first)", which would close a plain raw string early.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"list_boards",
       R"j({"description":"List all Kanban boards","inputSchema":{"properties":{},"type":"object"},"name":"list_boards"})j"},
      {"get_my_tasks",
       R"j({"description":"List open cards with due dates across all boards (overdue first)","inputSchema":{"properties":{},"type":"object"},"name":"get_my_tasks"})j"},
      {"move_card",
       R"j({"description":"Move a card to another column at a new order position","inputSchema":{"properties":{"card_id":{"type":"string"},"new_order":{"type":"number"},"to_column_id":{"type":"string"}},"required":["card_id","to_column_id","new_order"],"type":"object"},"name":"move_card"})j"},
      {"add_cards_to_board",
       R"j({"description":"Add cards to an existing board's first column","inputSchema":{"properties":{"board_id":{"type":"string"},"cards":{"items":{"properties":{"body":{"type":"string"},"due":{"type":"string"},"owner":{"type":"string"},"title":{"type":"string"}},"required":["title"],"type":"object"},"type":"array"}},"required":["board_id","cards"],"type":"object"},"name":"add_cards_to_board"})j"},
      {"create_board_from_note",
       R"j({"description":"Create a Kanban board scoped to a note and seed it with cards","inputSchema":{"properties":{"board_name":{"type":"string"},"cards":{"items":{"properties":{"body":{"type":"string"},"due":{"type":"string"},"owner":{"type":"string"},"title":{"type":"string"}},"required":["title"],"type":"object"},"type":"array"},"note_id":{"type":"string"}},"required":["note_id"],"type":"object"},"name":"create_board_from_note"})j"},
      {"set_card_labels",
       R"j({"description":"Replace a card's labels (pass an empty array to clear)","inputSchema":{"properties":{"card_id":{"type":"string"},"labels":{"items":{"properties":{"color":{"type":"string"},"name":{"type":"string"}},"required":["name"],"type":"object"},"type":"array"}},"required":["card_id","labels"],"type":"object"},"name":"set_card_labels"})j"},
      {"set_column_wip_limit",
       R"j({"description":"Set or clear a column's work-in-progress limit (omit limit to clear)","inputSchema":{"properties":{"board_id":{"type":"string"},"column_id":{"type":"string"},"limit":{"type":"integer"}},"required":["board_id","column_id"],"type":"object"},"name":"set_column_wip_limit"})j"},
      {"create_board",
       R"j({"description":"Create a standalone Kanban board (seeded with default columns). Pass scope_note_id to scope it to a note.","inputSchema":{"properties":{"name":{"type":"string"},"scope_note_id":{"type":"string"}},"required":["name"],"type":"object"},"name":"create_board"})j"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(find(name), text) << name;
  // Only create_board's description ends with a full stop.
  for (const auto& t : tools) {
    // Runs over the whole list, so a full stop added to another description fails too.
    const std::string d = t.at("description");
    EXPECT_EQ(d.ends_with('.'), t.at("name") == "create_board") << d;
  }
}

// A handler that is there does not open a group the start left out.
TEST(McpToolList, AWriteToolOfASwitchedOffGroupIsDisabledThoughItsHandlerExists) {
  // The read groups are on and the write groups off, so the refusal can only come from the group
  // flags and not from an absent handler.
  McpServerContext c = built_context(true, false, false);
  McpServerContext with_write = built_context(true, true, false);
  for (std::string_view name : {"create_note", "delete_board", "move_card"}) {
    // at() throws if the donor context lacks the handler, so the test cannot pass without having
    // planted one.
    c.handlers.emplace(std::string(name), with_write.handlers.at(std::string(name)));
    const json answer = mcp_dispatch_method(
        json{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", json::object()}}}}, c);
    EXPECT_EQ(answer["error"]["message"],
              "Tool disabled: turn on the settings mcp_notes_read_enabled and mcp_notes_write_enabled")
        << name;
  }
}

// Every tool has exactly three members: name, description and inputSchema. A tool with nothing
// required leaves the required member out instead of sending an empty array.
TEST(McpToolList, SchemasFollowTheOneShapeWithSortedMembers) {
  const json tools = mcp_list_tools(built_context(true, false, true));
  const std::string a = mcp_dump(json{{"tools", tools}});
  // Two contexts built separately must dump to the same bytes, so the list cannot depend on
  // addresses or on an unordered container.
  EXPECT_EQ(a, mcp_dump(json{{"tools", mcp_list_tools(built_context(true, false, true))}}));
  for (const auto& t : tools) {
    ASSERT_EQ(t.size(), 3u) << t.dump();
    const json& s = t.at("inputSchema");
    EXPECT_EQ(s.at("type"), "object");
    EXPECT_TRUE(s.at("properties").is_object());
    if (s.contains("required")) {
      EXPECT_FALSE(s.at("required").empty()) << t.dump();
    }
  }
  auto find = [&](std::string_view name) {
    for (const auto& t : tools)
      if (t.at("name") == name) return mcp_dump(t);
    return std::string();
  };
  EXPECT_EQ(find("get_history"),
            R"({"description":"Return recent transcriptions with metadata","inputSchema":{"properties":{"format":{"default":"json","enum":["json","text"],"type":"string"},"limit":{"default":10,"type":"integer"}},"type":"object"},"name":"get_history"})");
  EXPECT_EQ(find("list_notebooks"),
            R"({"description":"List all notebooks","inputSchema":{"properties":{},"type":"object"},"name":"list_notebooks"})");
  EXPECT_EQ(find("filter_notes"),
            R"({"description":"List notes filtered by source: Dictation, Agent, Meeting, or Manual","inputSchema":{"properties":{"notebook_id":{"type":"string"},"source":{"enum":["Dictation","Agent","Meeting","Manual"],"type":"string"}},"required":["source"],"type":"object"},"name":"filter_notes"})");
  EXPECT_EQ(find("enhance_text"),
            R"({"description":"LLM-enhance a string using configured provider","inputSchema":{"properties":{"mode":{"default":"smart","type":"string"},"text":{"type":"string"}},"required":["text"],"type":"object"},"name":"enhance_text"})");
}

// The whole answer agents read, pinned byte for byte: names, order,
// descriptions and every schema.
TEST(McpToolList, TheFullAnswerIsPinned) {
  // All groups are on, so the fixture covers every tool. Any change to a name, a description, a
  // schema or the order needs the same change in tools_list.json. The newline is added because the
  // file ends with one and the dump does not.
  const json answer = mcp_dispatch_method(json{{"id", 1}, {"method", "tools/list"}}, built_context(true, true, true));
  const std::string golden = test::read_file(std::string(QUELBY_SOURCE_DIR) + "/tests/fixtures/mcp/tools_list.json");
  EXPECT_EQ(mcp_dump(answer) + "\n", golden);
}

TEST(McpToolList, ParamsAndCursorsChangeNothing) {
  const McpServerContext c = built_context(true, false, false);
  const json plain = mcp_dispatch_method(json{{"id", 1}, {"method", "tools/list"}}, c);
  // A cursor would ask for a later page. The list comes in one piece, so the cursor is ignored
  // rather than refused, and the result has a single member, with no sign of a further page.
  const json cursor = mcp_dispatch_method(json{{"id", 1}, {"method", "tools/list"}, {"params", {{"cursor", "abc"}}}}, c);
  EXPECT_EQ(mcp_dump(plain), mcp_dump(cursor));
  EXPECT_EQ(plain.at("result").size(), 1u);
}

}  // namespace
}  // namespace quelby::mcp
