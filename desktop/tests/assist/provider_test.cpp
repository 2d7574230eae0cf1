/*
 * Exercises endpoint resolution, model listing and failure wording by calling the real assist
 * functions against a scripted local HTTP server. A test gives the fake provider its answers in
 * the order the requests will come, makes the calls, then compares the returned value or error
 * text and often the requests the server recorded. Keys live in a store shared by the tests under
 * "local", so each one is held by a scoped object that removes it again. Tests of the named
 * providers also need the official addresses pointed at the fake first.
 */
#include "assist_test.h"

namespace {

using platform::Json;
namespace assist = tavelo::assist;

// A key for a provider for the life of the object.
class KeyFor {
 public:
  // The parameter has been moved from by the time the body runs, so the body must use the member.
  KeyFor(std::string provider, const std::string& key) : provider_(std::move(provider)) {
    EXPECT_TRUE(assist::set_key("local", provider_, key).ok());
  }
  // Rows that expect a missing key depend on this removal, since the store outlives the test that
  // filled it.
  ~KeyFor() { EXPECT_TRUE(assist::delete_key("local", provider_).ok()); }

 private:
  std::string provider_;
};

TEST(AssistEndpoint, ResolvesProvidersAndTheCompatibleBaseUrl) {
  struct Case {
    const char* provider;
    std::optional<std::string> base_url;
    std::string answer;  // the base, or the failure text
  };
  const Case cases[] = {
      {"compatible", "  http://127.0.0.1:8080/api///  ", "http://127.0.0.1:8080/api/v1"},
      {"compatible", "https://llm.example/V1/", "https://llm.example/V1"},
      {"compatible", "http://h/v1", "http://h/v1"},
      {"compatible", "HTTP://h", "The base URL must start with http:// or https://."},
      {"compatible", "ftp://h", "The base URL must start with http:// or https://."},
      {"compatible", "/", "Enter the base URL of the OpenAI-compatible server in Settings → Assist."},
      {"compatible", std::nullopt, "Enter the base URL of the OpenAI-compatible server in Settings → Assist."},
      {"openai", std::nullopt, "Add an OpenAI API key in Settings → Assist."},
      {"anthropic", "http://ignored", "Add an Anthropic API key in Settings → Assist."},
      {"Anthropic", std::nullopt, "Unknown Assist provider: Anthropic"},
  };
  // Must run before a key is stored below, or the OpenAI row would resolve instead of failing.
  for (const auto& c : cases) {
    const auto e = assist::resolve_endpoint("local", c.provider, c.base_url);
    EXPECT_EQ(e.ok() ? e.value().base : e.error(), c.answer) << c.provider << " " << c.base_url.value_or("(none)");
  }
  KeyFor key("openai", "sk-o");
  const auto e = assist::resolve_endpoint("local", "openai", "http://ignored");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value().base, "https://api.openai.com/v1");
  EXPECT_TRUE(e.value().official_openai);
  EXPECT_EQ(assist::host_of("http://127.0.0.1:8080/v1/models"), "127.0.0.1");
  // Text with no host to extract comes back unchanged, so a message can still name something.
  EXPECT_EQ(assist::host_of("not a url"), "not a url");
}

TEST(AssistModels, ListsAreFilteredForOpenAiAndSortedForEveryone) {
  // Holds a duplicate, an entry without an id and one with a numeric id; the last two must be
  // dropped, not fail the whole list.
  const std::string list =
      R"({"data":[{"id":"gpt-4o"},{"id":"o3-mini"},{"id":"o10"},{"id":"GPT-4"},{"id":"text-embedding-3-small"},)"
      R"({"id":"gpt-4o"},{"name":"no id"},{"id":7}]})";
  // Answers are used up in call order: OpenAI, compatible twice, then Anthropic.
  FakeProvider fake({answer(200, list), answer(200, list), answer(200, R"({"models":[]})"),
                     answer(200, R"({"data":[{"id":"claude-b"},{"id":"claude-a"}]})")});
  OfficialAt official(fake);
  KeyFor openai("openai", "sk-o");
  KeyFor anthropic("anthropic", "sk-a");

  auto r = assist::list_models_command("local", "openai", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  // The filter drops "GPT-4" and the embedding model. Sorting is by character, not by number, so
  // "o10" comes before "o3-mini".
  EXPECT_EQ(r.value(), Json({"gpt-4o", "o10", "o3-mini"}));
  r = assist::list_models_command("local", "compatible", fake.base());
  ASSERT_TRUE(r.ok()) << r.error();
  // A compatible server's list is not filtered, only deduplicated and sorted; capitals sort first,
  // which puts "GPT-4" ahead of "gpt-4o".
  EXPECT_EQ(r.value(), Json({"GPT-4", "gpt-4o", "o10", "o3-mini", "text-embedding-3-small"}));
  r = assist::list_models_command("local", "compatible", fake.base() + "/v1");
  ASSERT_TRUE(r.ok()) << r.error();
  // A JSON reply without "data" gives an empty list rather than an error.
  EXPECT_EQ(r.value(), Json::array());
  r = assist::list_models_command("local", "anthropic", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), Json({"claude-a", "claude-b"}));

  const auto requests = fake.requests();
  // Fatal on mismatch, because the lines below index into the vector.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-o");
  EXPECT_EQ(requests[1].target, "/v1/models");
  EXPECT_EQ(requests[1].headers.count("authorization"), 0u);  // compatible without a key
  EXPECT_EQ(requests[3].method, "GET");
  EXPECT_EQ(requests[3].target, "/v1/models?limit=1000");
  EXPECT_EQ(requests[3].headers.at("x-api-key"), "sk-a");
  EXPECT_EQ(requests[3].headers.at("anthropic-version"), "2023-06-01");
  EXPECT_EQ(requests[3].headers.count("authorization"), 0u);
}

TEST(AssistFailures, EveryStatusAndBodyIsWordedWithTheHost) {
  // 6 + 994 = 1000 characters, of which the 404 row expects only the first 240 in the message.
  const std::string markup = "<html>" + std::string(994, 'x');
  const std::string latin1 = "caf\xe9 ferm\xe9";
  // Explicit lengths keep the zero bytes, which would otherwise end the string. The two-byte mark
  // is followed by four little-endian units, "no é".
  const std::string utf16 = std::string("\xff\xfe", 2) + std::string("n\0o\0 \0\xe9\0", 8);
  struct Case {
    const char* what;
    std::vector<Script> scripts;
    // Empty means the call must succeed; a text ending in ": " is only a prefix; anything else
    // must match exactly.
    std::string answer;
    // Tells a retry from a single attempt, which the message alone can't show.
    std::size_t requests;
  };
  const std::string json = "Content-Type: application/json\r\n";
  // A 500 or 503 is tried once more and the second answer is the one worded, as in 500 then 502.
  // The byte order mark wins over the declared charset, and an invalid byte becomes U+FFFD. The
  // redirect row scripts a spare answer that must stay unused.
  const Case cases[] = {
      {"503 then 200", {answer(503, "busy"), answer(200, R"({"data":[{"id":"m"}]})")}, "", 2},
      {"503 twice",
       {answer(503, "busy"), answer(503, R"({"error":{"message":"still busy"}})", json)},
       "127.0.0.1 answered with 503. still busy",
       2},
      {"400 is not retried",
       {answer(400, R"({"error":{"message":"bad model"}})", json)},
       "127.0.0.1 answered with 400. bad model",
       1},
      {"401",
       {answer(401, R"({"error":{"message":"wrong key"}})")},
       "127.0.0.1 rejected the API key (401 Unauthorized). wrong key",
       1},
      {"403 without a body", {answer(403, "")}, "127.0.0.1 rejected the API key (403 Forbidden).", 1},
      {"404 of markup",
       {answer(404, markup, "Content-Type: text/html\r\n")},
       "127.0.0.1 has no such model or endpoint (404). " + markup.substr(0, 240),
       1},
      {"429",
       {answer(429, R"({"message":"slow down"})")},
       "127.0.0.1 is rate limiting requests (429). Try again in a moment. slow down",
       1},
      {"error as a text", {answer(418, R"({"error":"  teapot  "})")}, "127.0.0.1 answered with 418.   teapot  ", 1},
      {"error not a text",
       {answer(418, R"({"error":{"code":5}})")},
       "127.0.0.1 answered with 418. {\"error\":{\"code\":5}}",
       1},
      {"Latin-1",
       {answer(500, ""), answer(502, latin1, "Content-Type: text/plain; charset=ISO-8859-1\r\n")},
       "127.0.0.1 answered with 502. café fermé",
       2},
      {"UTF-16 with its mark",
       {answer(400, utf16, "Content-Type: text/plain; charset=latin1\r\n")},
       "127.0.0.1 answered with 400. no é",
       1},
      {"bytes that are not UTF-8",
       {answer(400,
               "a\xff"
               "b")},
       "127.0.0.1 answered with 400. a\xEF\xBF\xBD"
       "b",
       1},
      {"a redirect is not followed",
       {answer(302, "", "Location: http://127.0.0.1:9/stolen\r\n"), answer(200, R"({"data":[]})")},
       "127.0.0.1 answered with 302.",
       1},
      {"not JSON", {answer(200, "<html>")}, "127.0.0.1 sent an unreadable model list: the body is not JSON", 1},
      {"a body that breaks off",
       {{send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"data\":")}},
       "127.0.0.1 sent an unreadable model list: ",
       1},
  };
  for (const auto& c : cases) {
    // A fresh server for each row keeps request counts and unused answers from leaking into the
    // next.
    FakeProvider fake(c.scripts);
    const auto r =
        assist::list_models_command("local", "compatible", "http://127.0.0.1:" + std::to_string(fake.port()));
    if (c.answer.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      // The rest of such a message is the parser's or transport's own wording, so only its
      // presence is checked.
      if (c.answer.ends_with(": ")) {
        EXPECT_TRUE(r.error().starts_with(c.answer)) << c.what << ": " << r.error();
        EXPECT_GT(r.error().size(), c.answer.size()) << c.what;
      } else {
        EXPECT_EQ(r.error(), c.answer) << c.what;
      }
    }
    EXPECT_EQ(fake.requests().size(), c.requests) << c.what;
  }
}

TEST(AssistFailures, NoAnswerAtAllIsWordedByKind) {
  // A port nobody listens on: bind one, then close it.
  int port;
  {
    FakeProvider gone({});
    port = gone.port();
  }
  auto r = assist::list_models_command("local", "compatible", "http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not connect to 127.0.0.1.");
  // Passes the scheme check but has a space in the host, so it fails when the request is made, not
  // when the endpoint is resolved.
  r = assist::list_models_command("local", "compatible", "http://bad host");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Request to ")) << r.error();
}

TEST(AssistFailures, TheKeyNeverShowsInAFailureText) {
  // The server echoes the very key stored below, which must come back replaced by "[API key]".
  FakeProvider fake({answer(401, R"({"error":{"message":"Incorrect API key provided: sk-secret-123"}})")});
  OfficialAt official(fake);
  KeyFor key("openai", "sk-secret-123");
  const auto r = assist::list_models_command("local", "openai", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "127.0.0.1 rejected the API key (401 Unauthorized). Incorrect API key provided: [API key]");
}

}  // namespace
