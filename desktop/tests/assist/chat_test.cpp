/*
 * Tests the assist chat at each level: reading the request, building the HTTP body, parsing the
 * streamed answer, and whole chats against a scripted local server. Whole chats run either
 * directly through chat_command with a PageEnd collecting the tokens, or through the dispatcher
 * with a FakeLoop that logs the order of messages and answers. The cancel tests use scripts that
 * stall or wait at a gate, so that a cancel lands at a known point of the chat. Stored keys
 * outlive a single chat, so tests that set one delete it again.
 */
#include <future>

#include "../command_call.h"
#include "assist_test.h"

namespace {

using platform::Json;
namespace assist = tavelo::assist;

// A chat request with working values. Each key of `extra` replaces the whole top-level value of
// that name or adds a new one, so a null there sends null and does not remove the field. The id is
// "r1" unless overridden, which is the id the cancel tests use.
Json request_for(const std::string& provider, const std::string& base, Json extra = Json::object()) {
  Json r{{"requestId", "r1"},
         {"workspaceId", "local"},
         {"provider", provider},
         {"baseUrl", base},
         {"model", "m"},
         {"system", "Be brief."},
         {"messages", Json::array({{{"role", "user"}, {"content", "Hi"}}})}};
  for (const auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// For requests that are meant to be good: a refusal is recorded as a test failure and the test
// goes on with an empty request.
assist::AssistChatRequest read(const Json& j) {
  auto r = assist::read_chat_request(j);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : assist::AssistChatRequest{};
}

struct Chat {
  // Starts as an error, so an answer that was never set cannot pass for a success.
  platform::Result<Json> answer = platform::Error{"not run"};
  std::vector<std::string> tokens;
};

Chat chat(tavelo::AssistState& state, const Json& request) {
  PageEnd page;
  Chat out;
  // The command returns only when the chat is over, and the page's runtime runs its callbacks
  // inline, so the tokens can be collected right after it.
  out.answer = assist::chat_command(state, read(request), page.channel());
  out.tokens = page.tokens();
  return out;
}

Chat chat(const Json& request) {
  // A fresh state each time, so no earlier chat under the same id can be cancelled by this one.
  tavelo::AssistState state;
  return chat(state, request);
}

// Each payload becomes one event: a data line and the blank line that ends it. The payload goes in
// as it is, so "[DONE]" works as well as JSON.
std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

TEST(AssistChatRequest, ReadsBothFormsAndAnswersTheReadersTexts) {
  const Json messages = Json::array({Json::array({"user", "Hi"})});
  // The array form has no names, so position decides: the base URL is the fourth element and the
  // token limit the eighth, and both may be null.
  const auto from_array = read(Json::array({"r", "w", "compatible", nullptr, "m", "s", messages, nullptr}));
  EXPECT_EQ(from_array.request_id, "r");
  EXPECT_EQ(from_array.messages.at(0).content, "Hi");
  EXPECT_FALSE(from_array.max_tokens);
  struct Case {
    Json value;
    const char* answer;
  };
  const Json full = request_for("compatible", "http://h");
  // Too few and too many elements have different texts. For the token limit, -1 and 4294967296
  // (one above the largest u32) are whole numbers out of range and so wrong values, while 1.5 is a
  // wrong type.
  const Case cases[] = {
      {Json::array({"r", "w", "p", nullptr, "m", "s", messages}),
       "invalid length 7, expected struct AssistChatRequest with 8 elements"},
      {Json::array({"r", "w", "p", nullptr, "m", "s", messages, nullptr, 1}),
       "invalid length 9, expected fewer elements in array"},
      {Json{{"requestId", "r"}}, "missing field `workspaceId`"},
      {Json(5), "invalid type: integer `5`, expected struct AssistChatRequest"},
      {request_for("p", "h", {{"maxTokens", -1}}), "invalid value: integer `-1`, expected u32"},
      {request_for("p", "h", {{"maxTokens", 4294967296}}), "invalid value: integer `4294967296`, expected u32"},
      {request_for("p", "h", {{"maxTokens", 1.5}}), "invalid type: floating point `1.5`, expected u32"},
      {request_for("p", "h", {{"model", nullptr}}), "invalid type: null, expected a string"},
      {request_for("p", "h", {{"messages", Json::array({Json::array({"user"})})}}),
       "invalid length 1, expected struct ChatMessage with 2 elements"},
      {request_for("p", "h", {{"messages", Json::array({Json{{"role", "user"}}})}}), "missing field `content`"},
      {request_for("p", "h", {{"messages", Json::array({"x"})}}),
       "invalid type: string \"x\", expected struct ChatMessage"},
  };
  for (const auto& c : cases) {
    const auto r = assist::read_chat_request(c.value);
    ASSERT_FALSE(r.ok()) << c.value;
    EXPECT_EQ(r.error(), c.answer) << c.value;
  }
  // Through the dispatcher the reader's text is the argument error.
  FakeLoop loop;
  const auto a = call_command(loop, "assist_chat", {{"request", Json{{"requestId", 1}}}, {"onEvent", "__CHANNEL__:3"}});
  EXPECT_EQ(a.error, "invalid args `request` for command `assist_chat`: invalid type: integer `1`, expected a string");
  // The channel is ended before the answer even though the request was refused and no chat ran.
  EXPECT_EQ(loop.log, (std::vector<std::string>{"end", "answer"}));
}

// The page's calls as its bridge sends them (JSON text), one after another
// into one shell: the dispatcher's queues run only when the test drains them.
struct Shell {
  FakeLoop loop;
  tavelo::MirrorState mirror;
  tavelo::AssistState assist;
  // Points into this same object, so a copied or moved Shell would still refer to the states of
  // the old one.
  tavelo::CommandContext context{&mirror, &assist};

  // Takes text and not a Json value, because a parsed object holds a key only once and the
  // duplicate-field cases could not be written. The reply may still be unanswered on return: a
  // chat is answered only after the loop is drained.
  std::shared_ptr<RecordingReply> send(const std::string& message) {
    auto reply = std::make_shared<RecordingReply>();
    // Answers go into the same log as the channel's messages, so a test can check the order
    // between the two.
    reply->log = &loop.log;
    platform::Invoke call;
    EXPECT_TRUE(platform::read_call_message(message, call)) << message;
    call.reply = reply;
    call.runtime = loop.runtime();
    call.sink = loop.sink();
    EXPECT_TRUE(tavelo::invoke_commands(call, context));
    return reply;
  }
};

TEST(AssistChatRequest, TheRequestIsTakenBeforeTheChannelAndAFieldGivenTwiceIsRefused) {
  // Left without its braces and without the messages, so that each case can add a repeated field,
  // an unknown one or its own messages.
  const std::string fine = R"("requestId":"r","workspaceId":"local","provider":"compatible","baseUrl":null,)"
                           R"("model":"m","system":"")";
  const std::string chat = R"({"cmd":"assist_chat","args":{"request":)";
  struct Case {
    const char* what;
    std::string message;
    std::string answer;
  };
  // In the first case both arguments are bad and the request's error is the one reported, which
  // shows that it is read first. The last case has a good request, and only then does the
  // channel's error appear.
  const Case cases[] = {
      {"a bad request beside a bad channel", chat + R"({"requestId":"r"},"onEvent":"__CHANNEL__:x"}})",
       "invalid args `request` for command `assist_chat`: missing field `workspaceId`"},
      {"a field of the request given twice",
       chat + "{" + fine + R"(,"model":"n","messages":[]},"onEvent":"__CHANNEL__:4"}})",
       "invalid args `request` for command `assist_chat`: duplicate field `model`"},
      {"a field of a message given twice",
       chat + "{" + fine + R"(,"messages":[{"role":"user","content":"a"},{"role":"user","role":"x","content":"b"}]},)" +
           R"("onEvent":"__CHANNEL__:4"}})",
       "invalid args `request` for command `assist_chat`: duplicate field `role`"},
      {"a message of the array form given a field twice",
       chat + R"(["r","local","compatible",null,"m","",[{"content":"a","content":"b","role":"user"}],null],)" +
           R"("onEvent":"__CHANNEL__:4"}})",
       "invalid args `request` for command `assist_chat`: duplicate field `content`"},
      {"a good request beside a bad channel", chat + "{" + fine + R"(,"messages":[]},"onEvent":"__CHANNEL__:x"}})",
       "invalid channel value `__CHANNEL__:x`, expected a string in the `__CHANNEL__:ID` format"},
  };
  for (const auto& c : cases) {
    Shell shell;
    const auto reply = shell.send(c.message);
    shell.loop.drain();
    EXPECT_EQ(reply->error, c.answer) << c.what;
    // A refused call must not leave its id behind among the running chats.
    EXPECT_TRUE(shell.assist.running.empty()) << c.what;
  }
  // A key the request does not have may come twice; the chat then runs (and fails for want of a base URL).
  Shell shell;
  const auto reply =
      shell.send(chat + "{" + fine + R"(,"extra":1,"extra":2,"messages":[]},"onEvent":"__CHANNEL__:4"}})");
  shell.loop.drain();
  ASSERT_TRUE(reply->error.has_value());
  // The exact failure does not matter here: a text that is not an argument error shows that the
  // request itself was accepted.
  EXPECT_EQ(reply->error->find("invalid args"), std::string::npos) << *reply->error;
}

TEST(AssistChatRequest, BodiesFollowEachProvider) {
  struct Case {
    // In these cases the third field picks the format. False posts to /v1/messages with the system
    // text in a field of its own; true posts to /chat/completions with the system text as the
    // first message. The fourth, when true, names the limit max_completion_tokens and asks for
    // usage in the stream.
    assist::Endpoint endpoint;
    Json extra;
    const char* url;
    const char* body;
  };
  // A limit of 0 is sent as 0 and only a missing one becomes 4096. A system text of nothing but
  // white space is left out, but " Be. " keeps its spaces, so the test for blank must not trim
  // what is sent. An empty model is passed on as it is.
  const Case cases[] = {
      {{"https://a", "k", false, false},
       {{"maxTokens", 0}},
       "https://a/v1/messages",
       R"({"max_tokens":0,"messages":[{"content":"Hi","role":"user"}],"model":"m","stream":true,"system":"Be brief."})"},
      {{"https://a", "k", false, false},
       {{"system", "  \n"}},
       "https://a/v1/messages",
       R"({"max_tokens":4096,"messages":[{"content":"Hi","role":"user"}],"model":"m","stream":true})"},
      {{"https://o/v1", "k", true, true},
       {{"maxTokens", 7}, {"system", " Be. "}},
       "https://o/v1/chat/completions",
       R"({"max_completion_tokens":7,"messages":[{"content":" Be. ","role":"system"},{"content":"Hi","role":"user"}],)"
       R"("model":"m","stream":true,"stream_options":{"include_usage":true}})"},
      {{"http://c/v1", std::nullopt, true, false},
       {{"system", " "}, {"model", ""}},
       "http://c/v1/chat/completions",
       R"({"max_tokens":4096,"messages":[{"content":"Hi","role":"user"}],"model":"","stream":true})"},
  };
  for (const auto& c : cases) {
    const auto http = assist::chat_request(c.endpoint, read(request_for("x", "y", c.extra)));
    EXPECT_EQ(http.url, c.url);
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(http.body, c.body);
    EXPECT_EQ(http.headers.at(0), "Content-Type: application/json");
  }
}

TEST(AssistStream, ReadsEveryLineHoweverTheChunksFall) {
  // OpenAI format with noise: events, comments, ids, CRLF, [DONE] without a blank, bad JSON, empty deltas.
  const std::string openai =
      "event: x\n: comment\nid: 4\n\ndata:\ndata: not json\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"Grüß \"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n"
      "data:{\"choices\":[{\"delta\":{\"content\":\"dich\"},\"finish_reason\":null}]}\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n"
      "data:[DONE]\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lost: no line feed\"}}]}";
  // Split at every byte, a multi-byte character included: the answer is the same.
  for (std::size_t split = 0; split <= openai.size(); ++split) {
    // Every split gets a new reader, since a reader keeps the unfinished line between chunks. The
    // first and last positions also feed it an empty chunk.
    std::vector<std::string> tokens;
    assist::StreamReader reader(true, "h", [&](const std::string& t) { tokens.push_back(t); });
    ASSERT_TRUE(reader.feed(std::string_view(openai).substr(0, split)));
    ASSERT_TRUE(reader.feed(std::string_view(openai).substr(split)));
    const auto response = reader.response();
    // Two tokens come out: the delta with empty text makes none, and neither does the line that is
    // not JSON. The final event has no line feed, so it never becomes a complete line.
    ASSERT_EQ(tokens, (std::vector<std::string>{"Grüß ", "dich"})) << split;
    EXPECT_EQ(assist::to_json(response),
              (Json{{"content", "Grüß dich"}, {"usage", {{"input", 5}, {"output", 2}}}, {"stopReason", "stop"}}));
  }

  std::vector<std::string> tokens;
  assist::StreamReader anthropic(false, "h", [&](const std::string& t) { tokens.push_back(t); });
  ASSERT_TRUE(anthropic.feed(sse({
      R"({"type":"message_start","message":{"usage":{"input_tokens":12}}})",
      R"({"type":"content_block_start","content_block":{"type":"text","text":"ignored"}})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hello"}})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})",
      R"({"type":"ping"})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":34}})",
      R"({"type":"message_stop"})",
  })));
  // In this format an empty text delta is passed on as a token, unlike in the OpenAI format above.
  // The text inside content_block_start is not used.
  EXPECT_EQ(tokens, (std::vector<std::string>{"Hello", ""}));
  // The usage is put together from two events: 12 comes from message_start and 34 from
  // message_delta.
  EXPECT_EQ(assist::to_json(anthropic.response()),
            (Json{{"content", "Hello"}, {"usage", {{"input", 12}, {"output", 34}}}, {"stopReason", "end_turn"}}));

  // The JSON is whole but its line is not, so nothing is taken from it. The feed still succeeds,
  // and the usage is null, not a pair of zeros.
  assist::StreamReader nothing(true, "h", [](const std::string&) {});
  ASSERT_TRUE(nothing.feed("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}"));
  EXPECT_EQ(assist::to_json(nothing.response()), (Json{{"content", ""}, {"usage", nullptr}, {"stopReason", nullptr}}));
}

TEST(AssistStream, MendsBytesThatAreNotUtf8BeforeReadingALine) {
  struct Case {
    const char* what;
    // A std::string, because some lines hold a NUL; it is added as a one-character string, since a
    // plain literal would be cut off there.
    std::string line;
    std::vector<std::string> tokens;
  };
  // The literals are broken after \xff because a hex escape takes in every hex digit that follows,
  // and both the "b" and the "d" of "data" are such digits.
  const Case cases[] = {
      {"a stray byte in the text",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff"
       "b\"}}]}\n",
       {"a\uFFFDb"}},
      {"a character cut short", "data: {\"choices\":[{\"delta\":{\"content\":\"\xC3\"}}]}\n", {"\uFFFD"}},
      {"a NUL after the JSON, which then is not JSON", "data: {\"choices\":[]}" + std::string(1, '\0') + "\n", {}},
      {"a NUL inside the text",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a" + std::string(1, '\0') + "b\"}}]}\n",
       {"a\uFFFDb"}},
      {"a stray byte before data:",
       "\xff"
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n",
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tokens;
    assist::StreamReader reader(true, "h", [&](const std::string& t) { tokens.push_back(t); });
    // None of these lines is an error for the stream. A bad byte or a NUL inside the text becomes
    // U+FFFD and the token still arrives. A line that no longer starts with "data:", or whose
    // payload is no longer JSON, is passed over without a token.
    ASSERT_TRUE(reader.feed(c.line)) << c.what;
    EXPECT_EQ(tokens, c.tokens) << c.what;
  }
}

TEST(AssistStream, TokenEventsAreTheJsonOfTheirText) {
  // JSON demands escapes for quotes, backslashes and the control characters below 0x20. DEL, the
  // slash, U+2028, U+2029 and the multi-byte characters may stand as they are, so both kinds are
  // tried.
  const std::string pieces[] = {
      "",
      "plain words ",
      "\"quoted\" and \\back\\slashed",
      "controls \b\f\n\r\t\x01\x1f and NUL " + std::string(1, '\0') + " end",
      "DEL \x7f, </script>, \u2028 \u2029",
      "Grüß dich, 日本語, 🙂",
  };
  for (const auto& piece : pieces) {
    const std::string text = assist::token_event(piece);
    const Json expected{{"type", "token"}, {"text", piece}};
    // Asked before parsing, because parse throws on bad text and the test would end without
    // showing which piece caused it.
    ASSERT_TRUE(Json::accept(text)) << text;
    EXPECT_EQ(Json::parse(text), expected) << text;
    // The same keys in the same order as the library would write them.
    EXPECT_EQ(platform::page_text(Json::parse(text)), platform::page_text(expected));
  }
}

TEST(AssistChat, StreamsFromEachProviderOverTheWire) {
  // The stream is written in pieces, one of them ending inside "ß".
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"Gr\xc3";
  // The fake's scripts serve the two chats in turn, first the compatible one, then the Anthropic
  // one. The first piece ends in the byte C3 and the next begins with BC, the two halves of "ü",
  // so the reader must hold back an unfinished character between reads. The pauses help the pieces
  // arrive apart.
  FakeProvider fake({
      {stream_head(), send(first), pause(20), send("\xbc\xc3\x9f\"}}]}\n\n"), pause(20),
       send(sse({R"({"choices":[{"delta":{"content":" dich"},"finish_reason":"stop"}]})", "[DONE]"}))},
      {stream_head(),
       send(sse({R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})",
                 R"({"type":"content_block_delta","delta":{"text":"A"}})",
                 R"({"type":"content_block_delta","delta":{"text":"B"}})",
                 R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":2}})"}))},
  });
  OfficialAt official(fake);
  // Stored for the workspace "local", the one request_for names; under another workspace the chat
  // would not find it.
  ASSERT_TRUE(assist::set_key("local", "anthropic", "sk-ant").ok());

  auto c = chat(request_for("compatible", fake.base()));
  ASSERT_TRUE(c.answer.ok()) << c.answer.error();
  EXPECT_EQ(c.tokens, (std::vector<std::string>{"Grüß", " dich"}));
  EXPECT_EQ(c.answer.value(), (Json{{"content", "Grüß dich"}, {"usage", nullptr}, {"stopReason", "stop"}}));

  // The base URL in the request has no say for this provider: the request goes to the official
  // address, which `official` points at the fake.
  c = chat(request_for("anthropic", "ignored"));
  ASSERT_TRUE(c.answer.ok()) << c.answer.error();
  // The deltas in this script carry no type of their own and their text is read all the same.
  EXPECT_EQ(c.tokens, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(c.answer.value(),
            (Json{{"content", "AB"}, {"usage", {{"input", 3}, {"output", 2}}}, {"stopReason", "max_tokens"}}));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  // No key was set for the compatible provider, so the header is absent, not sent empty.
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/v1/messages");
  EXPECT_EQ(requests[1].headers.at("x-api-key"), "sk-ant");
  EXPECT_EQ(Json::parse(requests[1].body)["system"], "Be brief.");
  // The next test expects a chat with this provider to fail for want of a key, so the key must not
  // stay behind.
  ASSERT_TRUE(assist::delete_key("local", "anthropic").ok());
}

TEST(AssistChat, TheKeyGoesWithTheRequestAndItsRetryAndWithoutOneNoRequestGoesOut) {
  // The 503 is retried by the chat itself: the caller sees one successful answer, and the fake
  // sees two requests.
  FakeProvider fake(
      {answer(503, "busy"), {stream_head(), send(sse({R"({"choices":[{"delta":{"content":"after a retry"}}]})"}))}});
  OfficialAt official(fake);
  ASSERT_TRUE(assist::set_key("local", "openai", "sk-oa").ok());
  const auto c = chat(request_for("openai", "ignored"));
  ASSERT_TRUE(c.answer.ok()) << c.answer.error();
  EXPECT_EQ(c.tokens, (std::vector<std::string>{"after a retry"}));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer sk-oa");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    // The request gave no limit, so the default of 4096 is sent, under the name the official
    // OpenAI endpoint gets.
    EXPECT_EQ(Json::parse(r.body)["max_completion_tokens"], 4096);
  }
  ASSERT_TRUE(assist::delete_key("local", "openai").ok());

  for (const auto& [provider, text] :
       {std::pair<std::string, std::string>{"openai", "Add an OpenAI API key in Settings → Assist."},
        {"anthropic", "Add an Anthropic API key in Settings → Assist."}}) {
    // The key for OpenAI was deleted just above and the one for Anthropic is not set in this test,
    // so both chats must stop with the hint.
    const auto without = chat(request_for(provider, "ignored"));
    ASSERT_FALSE(without.answer.ok()) << provider;
    EXPECT_EQ(without.answer.error(), text);
    EXPECT_TRUE(without.tokens.empty());
  }
  // Still the two requests from the first chat: the missing key is noticed before anything is
  // sent.
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(AssistChat, FailuresOfTheStream) {
  struct Case {
    const char* what;
    std::vector<Script> scripts;
    std::string answer;
    std::vector<std::string> tokens;
  };
  // The body that breaks off promises 500 bytes and sends far fewer. The failing status needs two
  // scripts because the first 500 is retried, and the answer quotes the message of the second. The
  // redirect is reported like a failing status and not followed.
  const Case cases[] = {
      {"an error event after tokens",
       {{stream_head(), send(sse({R"({"choices":[{"delta":{"content":"partial"}}]})",
                                  R"({"error":{"message":"overloaded","type":"x"}})",
                                  R"({"choices":[{"delta":{"content":"never"}}]})"}))}},
       "127.0.0.1: overloaded",
       {"partial"}},
      {"a body that breaks off",
       {{send("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + sse({R"({"choices":[{"delta":{"content":"a"}}]})"}))}},
       "Stream from 127.0.0.1 broke off: ",
       {"a"}},
      {"a failing status",
       {answer(500, "x"), answer(500, R"({"error":{"message":"down"}})")},
       "127.0.0.1 answered with 500. down",
       {}},
      {"a redirect", {answer(307, "", "Location: http://127.0.0.1:9/\r\n")}, "127.0.0.1 answered with 307.", {}},
  };
  for (const auto& c : cases) {
    FakeProvider fake(c.scripts);
    const auto r = chat(request_for("compatible", fake.base()));
    ASSERT_FALSE(r.answer.ok()) << c.what;
    // An expected text that ends in ": " is only the start of the answer, for the case where the
    // reason after it is not fixed by the test.
    if (c.answer.ends_with(": ")) {
      EXPECT_TRUE(r.answer.error().starts_with(c.answer)) << c.what << ": " << r.answer.error();
    } else {
      EXPECT_EQ(r.answer.error(), c.answer) << c.what;
    }
    // Tokens that came before the failure stay with the page, and the one scripted after the error
    // event must not appear.
    EXPECT_EQ(r.tokens, c.tokens) << c.what;
  }
}

TEST(AssistChat, TokensReachThePageBeforeTheAnswer) {
  FakeProvider fake({{stream_head(), send(sse({R"({"choices":[{"delta":{"content":"1"}}]})",
                                               R"({"choices":[{"delta":{"content":"2"}}]})"}))}});
  FakeLoop loop;
  const auto a = call_command(loop, "assist_chat",
                              {{"request", request_for("compatible", fake.base())}, {"onEvent", "__CHANNEL__:9"}});
  ASSERT_FALSE(a.error) << *a.error;
  EXPECT_EQ(a.value, (Json{{"content", "12"}, {"usage", nullptr}, {"stopReason", nullptr}}));
  // Two events written in one go still give two messages. The channel ends after the last of them
  // and before the answer, so the page has every token by the time the call resolves.
  EXPECT_EQ(loop.log, (std::vector<std::string>{"message", "message", "end", "answer"}));
  EXPECT_EQ(loop.page.at(0)["index"], 0);
  EXPECT_EQ(loop.page.at(0)["messages"].at(0), (Json{{"type", "token"}, {"text", "1"}}));
}

// Runs a chat on its own thread; the tokens it sent so far can be read meanwhile.
struct Running {
  PageEnd page;
  // Declared after the page, and so destroyed before it. The future of std::async waits for its
  // thread when destroyed, so the chat is over before the page its channel writes to goes away.
  std::future<platform::Result<Json>> answer;
  Running(tavelo::AssistState& state, const Json& request) {
    auto channel = page.channel();
    auto parsed = read(request);
    // The launch policy is needed: with the default one the chat could be put off until get(), and
    // wait_tokens would wait for tokens that never come. The state is held by reference and must
    // outlive this object.
    answer = std::async(std::launch::async, [&state, parsed, channel]() mutable {
      return assist::chat_command(state, parsed, std::move(channel));
    });
  }
  // Returns only when `n` tokens are there, so `n` must not be more than the script sends before
  // it stalls or reaches its gate.
  void wait_tokens(std::size_t n) {
    while (page.tokens().size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST(AssistCancel, StopsAStalledStreamAndThePauseBeforeARetry) {
  FakeProvider fake(
      {{stream_head(), send(sse({R"({"choices":[{"delta":{"content":"so far"}}]})"})), stall()}, answer(503, "busy")});
  tavelo::AssistState state;
  Running stalled(state, request_for("compatible", fake.base()));
  // The first token proves that the stream is open, so the cancel meets a chat waiting for more
  // data and not one still connecting.
  stalled.wait_tokens(1);
  EXPECT_EQ(assist::cancel_command(state, "r1").value(), Json(nullptr));
  const auto a = stalled.answer.get();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "cancelled");
  EXPECT_EQ(stalled.page.tokens(), std::vector<std::string>{"so far"});
  fake.wait_closed(1);  // the client let go of the connection

  Running retrying(state, request_for("compatible", fake.base()));
  // The fake's counts run on from the first chat: the stalled request was the first, the one
  // answered with 503 is the second.
  fake.wait_requests(2);
  fake.wait_closed(2);
  // Now in the pause after the 503.
  EXPECT_EQ(assist::cancel_command(state, "r1").value(), Json(nullptr));
  EXPECT_EQ(retrying.answer.get().error(), "cancelled");
  EXPECT_EQ(fake.requests().size(), 2u);  // no second attempt
  EXPECT_TRUE(state.running.empty());
  // An id that is not running is no error; the cancel answers null as before.
  EXPECT_EQ(assist::cancel_command(state, "not-running").value(), Json(nullptr));
}

TEST(AssistCancel, ACancelRightBehindTheChatStopsItBeforeAnythingIsSent) {
  FakeProvider fake({{stream_head(), send(sse({R"({"choices":[{"delta":{"content":"late"}}]})"}))}});
  Shell shell;
  const std::string request = request_for("compatible", fake.base()).dump();
  // Both calls are taken before any worker runs the chat, as when the page sends them together.
  const auto chat =
      shell.send(R"({"cmd":"assist_chat","args":{"request":)" + request + R"(,"onEvent":"__CHANNEL__:5"}})");
  const auto cancel = shell.send(R"({"cmd":"assist_cancel","args":{"requestId":"r1"}})");
  // The cancel is answered within send, while the chat still waits for the drain. For it to take
  // effect, the chat's id has to be entered when its call is taken, not when a worker starts it.
  EXPECT_EQ(cancel->value, Json(nullptr));
  EXPECT_FALSE(chat->answered());
  shell.loop.drain();
  EXPECT_EQ(chat->error, "cancelled");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(shell.assist.running.empty());
  // The cancel's answer, then the chat's channel ends before the chat answers; no token came.
  EXPECT_EQ(shell.loop.log, (std::vector<std::string>{"answer", "end", "answer"}));
}

TEST(AssistCancel, AChatStoppedBeforeItsFirstStepSendsNothing) {
  FakeProvider fake({answer(200, "")});
  assist::Abort abort;
  // Aborted before the run begins, so the very first check must see it. run_chat is called
  // directly here, without a state or a channel.
  abort.abort();
  int tokens = 0;
  const auto outcome =
      assist::run_chat(read(request_for("compatible", fake.base())), abort, [&](const std::string&) { ++tokens; });
  // The outcome tells a cancel apart by a flag of its own, besides the error text.
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_EQ(outcome.result.error(), "cancelled");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(tokens, 0);
}

TEST(AssistCancel, ASecondChatUnderTheSameIdStopsTheFirstAndKeepsItsEntry) {
  // The first script stalls, so only a cancel can end that chat. The second stops at a gate, which
  // keeps its chat running while the entries are looked at.
  FakeProvider fake({{stream_head(), send(sse({R"({"choices":[{"delta":{"content":"first"}}]})"})), stall()},
                     {stream_head(), send(sse({R"({"choices":[{"delta":{"content":"second"}}]})"})), gate(),
                      send(sse({R"({"choices":[{"delta":{"content":"!"}}]})"}))}});
  tavelo::AssistState state;
  Running first(state, request_for("compatible", fake.base()));
  // Makes sure the first chat is registered and streaming before the second takes over its id.
  first.wait_tokens(1);
  Running second(state, request_for("compatible", fake.base()));
  // Nobody cancels here: starting the second chat stops the first. get() also waits until the
  // first has finished its own clean-up, which the check below depends on.
  EXPECT_EQ(first.answer.get().error(), "cancelled");
  second.wait_tokens(1);
  {
    // The first chat has ended; the entry under the id is still the second's.
    std::lock_guard guard(state.lock);
    // If the ending chat removed whatever stood under its id, the second's entry would be gone and
    // a later cancel could not reach it.
    EXPECT_EQ(state.running.size(), 1u);
  }
  fake.open_gate();
  const auto a = second.answer.get();
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a.value()["content"], "second!");
  EXPECT_TRUE(state.running.empty());
}

TEST(AssistCancel, ACancelAfterTheStreamEndedStillEndsTheCallAsCancelled) {
  FakeProvider fake({{stream_head(), send(sse({R"({"choices":[{"delta":{"content":"all"}}]})"})), gate()}});
  tavelo::AssistState state;
  Running chat(state, request_for("compatible", fake.base()));
  chat.wait_tokens(1);
  {
    // Holding the lock keeps the chat from ending its call while its stream
    // ends; the cancel then lands between the two, as assist_cancel does it.
    std::lock_guard guard(state.lock);
    fake.open_gate();
    // The closed connection shows that the stream is over, while the chat cannot yet take the lock
    // to finish its call.
    fake.wait_closed(1);
    // The abort goes through the entry, so it has to come before the erase.
    state.running.at("r1")->abort();
    state.running.erase("r1");
  }
  // Waits outside the block above, since the chat needs the lock to finish and waiting while
  // holding it would never end. The whole text had arrived, yet the cancel decides the answer.
  EXPECT_EQ(chat.answer.get().error(), "cancelled");
}

}  // namespace
