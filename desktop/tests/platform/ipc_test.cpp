/*
 * Covers the messages between the page and the native side: calls coming in, channel frames going
 * out, and the permission table. The channel tests queue work on a fake main loop and run it by
 * hand, which shows how many posts were made and what each carried. Other tests use a runtime that
 * runs work at once. The reading tests feed raw texts to the call reader and the JSON reader, and
 * compare the latter with the library's parser.
 */
#include "platform/ipc.h"

#include <gtest/gtest.h>

#include <random>

#include "../fake_bridge.h"
#include "platform/json_read.h"
#include "platform/permissions.h"

namespace {

using platform::Channel;
using platform::Json;

// The id has to fit 32 bits: 4294967295 is the largest taken and one more is refused. A single
// leading plus passes, while a minus, a second plus, a trailing space or a missing number does
// not.
TEST(ChannelText, ParsesTheCallbackIdForm) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"__CHANNEL__:0", 0u},
      {"__CHANNEL__:4294967295", 4294967295u},
      {"__CHANNEL__:+12", 12u},
      {"__CHANNEL__:4294967296", {}},
      {"__CHANNEL__:", {}},
      {"__CHANNEL__:-1", {}},
      {"__CHANNEL__:1 ", {}},
      {"__channel__:1", {}},
      {"1", {}},
      {"__CHANNEL__:++1", {}},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(Channel::parse(text), id) << text;
}

TEST(ChannelFrames, AreNumberedInSendingOrderAndEndWhenReleased) {
  FakeLoop loop;
  {
    // The inner block destroys the channel before the loop is drained; its release is what queues
    // the end mark.
    Channel channel(9, loop.runtime(), loop.sink());
    channel.send(Json{{"type", "token"}, {"text", "a"}});
    channel.send(Json{{"type", "token"}, {"text", "b"}});
  }
  loop.drain();
  ASSERT_EQ(loop.page.size(), 2u);
  EXPECT_EQ(loop.page[0],
            (Json{{"kind", "channel"},
                  {"id", 9},
                  {"index", 0},
                  {"messages", {{{"type", "token"}, {"text", "a"}}, {{"type", "token"}, {"text", "b"}}}}}));
  // The end mark takes an index of its own: the two messages used 0 and 1, so it gets 2.
  EXPECT_EQ(loop.page[1], (Json{{"kind", "channel"}, {"id", 9}, {"index", 2}, {"end", true}}));
}

// The indices the page learns from a frame: one per message of a run, then the end mark's.
std::vector<std::string> indices(const std::vector<Json>& frames) {
  std::vector<std::string> out;
  for (const Json& f : frames) {
    // A frame carries only the index of its first message; message k of the run has index first +
    // k. A run starting at 1 with two messages therefore gives 1 and 2.
    const auto first = f["index"].get<std::uint64_t>();
    if (f.contains("end")) {
      out.push_back("end " + std::to_string(first));
      continue;
    }
    for (std::size_t k = 0; k < f["messages"].size(); ++k) {
      // Holds for tests that send their own position as "i", which ties the index to the message
      // and not just to the count.
      EXPECT_EQ(f["messages"][k], (Json{{"i", first + k}}));
      out.push_back(std::to_string(first + k));
    }
  }
  return out;
}

TEST(ChannelFrames, SentBeforeTheMainLoopRunsGoOverInOnePostAheadOfTheAnswer) {
  FakeLoop loop;
  RecordingReply reply;
  // The reply writes to the same log as the loop's page, so the order of frames and answer can be
  // compared.
  reply.log = &loop.log;
  auto channel = std::make_unique<Channel>(4, loop.runtime(), loop.sink());
  for (int i = 0; i < 100; ++i) channel->send(Json{{"i", i}});
  // A hundred sends made one post: the later ones joined the run that was already waiting.
  ASSERT_EQ(loop.main.size(), 1u);
  // Run by hand, so the test can look at exactly what this one post delivered.
  loop.main.front()();
  loop.main.pop_front();
  ASSERT_EQ(loop.page.size(), 1u);
  EXPECT_EQ(loop.page[0]["messages"].size(), 100u);

  // Messages after that post ran need a post of their own, made before the answer's.
  channel->send(Json{{"i", 100}});
  channel.reset();
  loop.runtime().post_main([&reply] { reply.resolve(Json(101)); });
  // One post carries message 100 together with the end mark, the other the answer.
  EXPECT_EQ(loop.main.size(), 2u);
  loop.drain();

  std::vector<std::string> expected;
  for (int i = 0; i <= 100; ++i) expected.push_back(std::to_string(i));
  expected.push_back("end 101");
  EXPECT_EQ(indices(loop.page), expected);
  // 101 messages, the end mark and the answer make 103 entries, so the end mark sits at position
  // 101 and the answer at 102.
  ASSERT_EQ(loop.log.size(), 103u);
  EXPECT_EQ(loop.log[101], "end");
  EXPECT_EQ(loop.log.back(), "answer");
}

TEST(ChannelFrames, AnEndMarkAloneAndRunsAfterATakenOneKeepCounting) {
  FakeLoop loop;
  {
    Channel channel(3, loop.runtime(), loop.sink());
    channel.send(Json{{"i", 0}});
    loop.drain();
    channel.send(Json{{"i", 1}});
    channel.send(Json{{"i", 2}});
    loop.drain();
  }
  loop.drain();
  EXPECT_EQ(indices(loop.page), (std::vector<std::string>{"0", "1", "2", "end 3"}));
  // One frame for message 0, one for the run of 1 and 2, and one for the end mark, which came
  // after that run had been taken.
  EXPECT_EQ(loop.page.size(), 3u);

  // A channel that never sent anything still tells the page that it ended, with index 0.
  FakeLoop quiet;
  { Channel channel(8, quiet.runtime(), quiet.sink()); }
  quiet.drain();
  EXPECT_EQ(quiet.page, (std::vector<Json>{Json{{"kind", "channel"}, {"id", 8}, {"index", 0}, {"end", true}}}));
}

TEST(ChannelFrames, ReachThePageAtOnceWhenTheRuntimeRunsWorkAtOnce) {
  std::vector<Json> page;
  // Both functions, for background work and for main-loop posts, call their work on the spot, so
  // no run can build up and each message gets a frame of its own.
  const platform::Runtime inline_runtime{[](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }};
  {
    Channel channel(5, inline_runtime, [&](std::string m) { page.push_back(Json::parse(m)); });
    channel.send(Json("a"));
    EXPECT_EQ(page.size(), 1u);
    channel.send(Json("b"));
    EXPECT_EQ(page.size(), 2u);
  }
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[1]["index"], 1);
  EXPECT_EQ(page[1]["messages"], Json::array({"b"}));
  EXPECT_EQ(page[2]["end"], true);
}

TEST(ChannelFrames, TextsThatAreNotUtf8ArriveWithReplacementCharacters) {
  std::vector<std::string> page;
  const platform::Runtime inline_runtime{[](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }};
  {
    Channel channel(6, inline_runtime, [&](std::string m) { page.push_back(std::move(m)); });
    // The byte 0xff never occurs in UTF-8. Only that byte may change: the quote and the tag after
    // it have to survive the trip through the frame's text.
    channel.send(Json{{"text", std::string("a\xff\"</script>")}});
  }
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(Json::parse(page[0])["messages"][0]["text"], "a\uFFFD\"</script>");
}

TEST(LoneSurrogates, BecomeReplacementCharactersAndPairsStay) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"t":"a\ud800b"})", R"({"t":"a\ufffdb"})"},
      {R"({"t":"\udc00"})", R"({"t":"\ufffd"})"},
      {R"({"t":"\ud83d\ude00"})", R"({"t":"\ud83d\ude00"})"},
      {R"({"t":"\ud83d\u0041"})", R"({"t":"\ufffd\u0041"})"},
      {R"({"t":"\\ud800"})", R"({"t":"\\ud800"})"},  // an escaped backslash, not an escape
      {R"({"t":"x"})", R"({"t":"x"})"},
  };
  for (const auto& [in, out] : cases) {
    const std::string fixed = platform::replace_lone_surrogates(in);
    EXPECT_EQ(fixed, out) << in;
    // The replaced text must also parse, since the library refuses a lone half.
    EXPECT_FALSE(Json::parse(fixed, nullptr, false).is_discarded()) << in;
  }
}

TEST(CallMessages, TakeTheCommandWithItsArgumentsOrByteKind) {
  struct Case {
    std::string text;
    bool is_call;
    std::string command;
    Json args;
    bool bytes;
  };
  // Arguments that are missing or not an object become an empty object, and a "bytes" entry wins
  // over "args". The text with a zero byte is given its length, 12, because a plain C string would
  // end at that byte.
  const Case cases[] = {
      {R"({"cmd":"mirror_scan","args":{"a":1}})", true, "mirror_scan", Json{{"a", 1}}, false},
      {R"({"cmd":"x","args":[1]})", true, "x", Json::object(), false},
      {R"({"cmd":"x"})", true, "x", Json::object(), false},
      {R"({"cmd":"x","bytes":[1,2],"args":{"a":1}})", true, "x", nullptr, true},
      {R"({"cmd":"x","args":{"t":"\ud800"}})", true, "x", Json{{"t", "\uFFFD"}}, false},
      {R"({"cmd":1})", false, "", nullptr, false},
      {R"(["cmd","x"])", false, "", nullptr, false},
      {std::string("{\"cmd\":\"x\"\0}", 12), false, "", nullptr, false},
      {"", false, "", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    platform::Invoke call;
    ASSERT_EQ(platform::read_call_message(c.text, call), c.is_call);
    if (!c.is_call) continue;
    EXPECT_EQ(call.command, c.command);
    EXPECT_EQ(call.bytes_payload, c.bytes);
    // A byte call's arguments are not compared; the null in its row is only a filler.
    if (!c.bytes) {
      EXPECT_EQ(call.args, c.args);
    }
  }
}

// Repeats are grouped by argument name, then by JSON pointer within that argument, where the empty
// pointer is the argument itself. Each repeat after the first adds an entry, so three "q" keys
// give two. In pointers "/" is written ~1, which turns the key s/t into /s~1t.
TEST(Ipc, KeysGivenTwiceAreToldByArgumentAndPlace) {
  using Repeats = std::map<std::string, platform::RepeatedKeys, std::less<>>;
  struct Case {
    std::string text;
    Repeats repeats;
  };
  const Case cases[] = {
      {R"({"cmd":"x","args":{"a":{"k":1,"k":2}}})", {{"a", {{"", {"k"}}}}}},
      // Within lists and deeper objects, by JSON pointer; each repeat in the order it came.
      {R"({"cmd":"x","args":{"r":{"m":[{"x":1},{"role":"a","role":"b","c":1,"c":2}]}}})",
       {{"r", {{"/m/1", {"role", "c"}}}}}},
      {R"({"cmd":"x","args":{"r":[1,[2,{"q":1,"q":1,"q":1}]]}})", {{"r", {{"/1/1", {"q", "q"}}}}}},
      // Names holding the pointer's own marks.
      {R"({"cmd":"x","args":{"a/b~":{"s/t":{"k":1,"k":2}}}})", {{"a/b~", {{"/s~1t", {"k"}}}}}},
      // The same key in two objects, and repeats outside the arguments, are no repeats of theirs.
      {R"({"cmd":"x","cmd":"y","args":{"a":{"k":1},"b":{"k":1}}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    platform::Invoke call;
    ASSERT_TRUE(platform::read_call_message(c.text, call));
    EXPECT_EQ(call.repeated_keys, c.repeats);
  }
  // A key given twice among the arguments themselves keeps the last value, as before.
  platform::Invoke call;
  ASSERT_TRUE(platform::read_call_message(R"({"cmd":"x","args":{"a":1,"a":2}})", call));
  EXPECT_EQ(call.args, (Json{{"a", 2}}));
}

// The shell's reader against the library's own, which looks every key up among the earlier ones:
// the same value (key order, repeats keeping their first place and last value, numbers, escapes)
// for generated documents with objects of up to thousands of keys, and refusal of the same texts.
TEST(JsonRead, ReadsAsTheLibraryReaderDoes) {
  // The fixed seed gives the same documents on each run, so a failure can be repeated.
  std::mt19937 random(7);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Depth 0 is always an object. Below depth 3 only the cases 0 to 4 are drawn, which are plain
    // values, so the recursion ends.
    switch (depth == 0 ? 6 : depth > 3 ? pick(5) : pick(7)) {
      case 0:
        return "null";
      case 1:
        return pick(2) ? "true" : "false";
      case 2:
        return std::to_string(static_cast<long>(random()) - 2147483647L);
      case 3:
        return "-1.5e3";
      case 4:
        return "\"t\\u00e9\\n/~\"";
      case 5: {
        std::string out = "[";
        for (int i = 0, n = pick(4); i < n; ++i) out += (i ? "," : "") + value(depth + 1);
        return out + "]";
      }
      default: {
        // Keys drawn from a small set repeat; large objects take keys of their own too.
        const int n = depth == 0 ? 3000 : pick(40);
        std::string out = "{";
        for (int i = 0; i < n; ++i) {
          // About a quarter of the keys come from just 20 names, so an object of 3000 keys is full
          // of repeats.
          const std::string key = pick(4) ? "k" + std::to_string(i) : "r" + std::to_string(pick(20));
          out += (i ? "," : "") + ("\"" + key + "\":") + value(depth + 1);
        }
        return out + "}";
      }
    }
  };
  for (int round = 0; round < 12; ++round) {
    // The first round tests one very large object; the others start deeper, inside a small frame
    // of two keys.
    const std::string text = round == 0 ? value(0) : "{\"a\":" + value(1) + ",\"b\":[" + value(2) + "]}";
    SCOPED_TRACE(text.substr(0, 120));
    const Json expected = Json::parse(text);
    platform::RepeatedKeysByPointer repeats;
    // Comparing the dumped texts makes key order count as well as values.
    EXPECT_EQ(platform::read_json(text, &repeats).dump(), expected.dump());
  }
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "{\"a\":1}x", "nul", "\"\\ud800\""}) {
    SCOPED_TRACE(bad);
    // With exceptions turned off, the library marks a refused text as discarded, so both readers
    // can be asked the same question.
    EXPECT_EQ(platform::read_json(bad).is_discarded(), Json::parse(bad, nullptr, false).is_discarded());
  }
  platform::RepeatedKeysByPointer repeats;
  platform::read_json(R"({"x":{"k":1,"a":[{"q":1,"q":2}],"k":3},"x":2})", &repeats);
  // The first "x" is replaced by 2 in the result, yet the repeats found inside it are still
  // reported under its pointers.
  EXPECT_EQ(repeats, (platform::RepeatedKeysByPointer{{"", {"x"}}, {"/x", {"k"}}, {"/x/a/0", {"q"}}}));
}

TEST(Permissions, AllowOnlyWhatIsListedForTheWindow) {
  // The table goes from window to service to a list of operations. A name not listed at any of the
  // three levels means refusal.
  const auto p = platform::parse_permissions(
      nlohmann::json::parse(R"({"main": {"window": ["close", "start_dragging"], "sql": ["load"]}})"));
  struct Case {
    const char *window, *service, *operation;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "window", "close", true},      {"main", "window", "start_dragging", true},
      {"main", "window", "set_title", false}, {"main", "sql", "load", true},
      {"main", "sql", "execute", false},      {"main", "shell", "execute", false},
      {"other", "window", "close", false},    {"", "window", "close", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::allowed(p, c.window, c.service, c.operation), c.allowed)
        << c.window << " " << c.service << "." << c.operation;
  }
}

}  // namespace
