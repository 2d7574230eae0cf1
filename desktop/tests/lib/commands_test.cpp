#include "lib/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../command_call.h"
#include "../temp_dir.h"
#include "platform/services/dialog.h"

namespace {

using platform::Json;

using Answer = CommandAnswer;

Answer call(FakeLoop& loop, const std::string& command, Json args, bool bytes = false) {
  return call_command(loop, command, std::move(args), bytes);
}

TEST(Dispatcher, AnswersBadCallsWithTheBridgesTexts) {
  // A request that reads, so that the channel's own texts answer.
  const Json request{{"requestId", "r"}, {"workspaceId", "local"}, {"provider", "compatible"},
                     {"model", "m"},     {"system", ""},           {"messages", Json::array()}};
  struct Case {
    const char* command;
    Json args;
    bool bytes;
    const char* answer;
  };
  const Case cases[] = {
      {"mirror_write_note",
       {{"id", "n1"}, {"content", "x"}},
       false,
       "invalid args `preferredName` for command `mirror_write_note`: command mirror_write_note missing required key "
       "preferredName"},
      {"assist_set_key",
       {{"workspaceId", "local"}, {"provider", "openai"}, {"key", 42}},
       false,
       "invalid args `key` for command `assist_set_key`: invalid type: integer `42`, expected a string"},
      {"assist_set_key",
       {{"workspaceId", nullptr}},
       false,
       "invalid args `workspaceId` for command `assist_set_key`: invalid type: null, expected a string"},
      {"assist_has_key",
       {{"workspaceId", true}},
       false,
       "invalid args `workspaceId` for command `assist_has_key`: invalid type: boolean `true`, expected a string"},
      {"assist_has_key",
       {{"workspaceId", 1.5}},
       false,
       "invalid args `workspaceId` for command `assist_has_key`: invalid type: floating point `1.5`, expected a "
       "string"},
      {"assist_has_key",
       {{"workspaceId", -3}},
       false,
       "invalid args `workspaceId` for command `assist_has_key`: invalid type: integer `-3`, expected a string"},
      {"mirror_set_vault",
       {{"vault", Json::array({"a"})}},
       false,
       "invalid args `vault` for command `mirror_set_vault`: invalid type: sequence, expected a string"},
      {"mirror_set_vault",
       {{"vault", Json::object()}},
       false,
       "invalid args `vault` for command `mirror_set_vault`: invalid type: map, expected a string"},
      // The files the page holds come as [path, token] pairs.
      {"mirror_scan", {{"known", Json{{"a.md", "t"}}}}, false, "argument `known` must be an array"},
      {"mirror_scan",
       {{"known", Json::array({Json::array({"a.md"})})}},
       false,
       "argument `known` must hold [path, token] pairs of texts"},
      {"mirror_scan", {{"known", Json::array({Json::array({"a.md", "t"})})}}, false, "Mirror vault is not configured"},
      {"export_markdown_file", Json::object(), true,
       "invalid args `path` for command `export_markdown_file`: command export_markdown_file expected a value for key "
       "path but the IPC call used a bytes payload"},
      {"assist_list_models",
       {{"workspaceId", "local"}, {"provider", "compatible"}, {"baseUrl", 7}},
       false,
       "invalid args `baseUrl` for command `assist_list_models`: invalid type: integer `7`, expected a string"},
      {"assist_chat",
       {{"request", "text"}, {"onEvent", "__CHANNEL__:1"}},
       false,
       "invalid args `request` for command `assist_chat`: invalid type: string \"text\", expected struct "
       "AssistChatRequest"},
      {"assist_chat",
       {{"request", request}, {"onEvent", "__CHANNEL__:x1"}},
       false,
       "invalid channel value `__CHANNEL__:x1`, expected a string in the `__CHANNEL__:ID` format"},
      {"assist_chat",
       {{"request", request}, {"onEvent", "__CHANNEL__:4294967296"}},
       false,
       "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format"},
      // The request comes first in the table: its failure answers even beside a bad channel.
      {"assist_chat",
       {{"request", Json::object()}, {"onEvent", 5}},
       false,
       "invalid args `request` for command `assist_chat`: missing field `requestId`"},
      {"assist_chat",
       {{"request", request}, {"onEvent", 5}},
       false,
       "invalid args `onEvent` for command `assist_chat`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    FakeLoop loop;
    const Answer a = call(loop, c.command, c.args, c.bytes);
    EXPECT_TRUE(a.handled) << c.command;
    ASSERT_TRUE(a.error.has_value()) << c.command;
    EXPECT_EQ(*a.error, c.answer);
  }
}

TEST(Dispatcher, MatchesNamesExactlyAndLeavesOthersToTheBridge) {
  FakeLoop loop;
  for (const char* name : {"mirror_scans", "Mirror_scan", "mirror_sca", "", "plugin:sql|load"}) {
    EXPECT_FALSE(call(loop, name, Json::object()).handled) << name;
  }
}

TEST(Dispatcher, TakesArgumentsInOrderAndIgnoresUnknownKeys) {
  FakeLoop loop;
  // The first missing key answers, whatever follows.
  auto a = call(loop, "mirror_write_note", {{"content", 1}});
  EXPECT_EQ(*a.error,
            "invalid args `id` for command `mirror_write_note`: command mirror_write_note missing required "
            "key id");
  // All present, unknown keys and an empty text are fine: the body answers.
  // (The keyring's commands are tried in the assist tests, which have a keyring.)
  a = call(loop, "assist_cancel", {{"requestId", ""}, {"extra", 1}});
  EXPECT_FALSE(a.error.has_value());
  EXPECT_EQ(a.value, Json(nullptr));
}

TEST(Dispatcher, AsyncCommandsAnswerAfterTheirChannelHasEnded) {
  FakeLoop loop;
  const auto a = call(loop, "assist_chat", {{"request", Json::object()}, {"onEvent", "__CHANNEL__:+17"}});
  ASSERT_TRUE(a.error.has_value());
  ASSERT_EQ(loop.page.size(), 1u);
  EXPECT_EQ(loop.page[0], (Json{{"kind", "channel"}, {"id", 17}, {"index", 0}, {"end", true}}));
  EXPECT_EQ(loop.log, (std::vector<std::string>{"end", "answer"}));
}

}  // namespace

namespace {

// The mirror works only in a folder the user picked in the folder dialog, in this run or an
// earlier one, as the shell's own record keeps it; any other folder the page names is refused
// before anything is made there.
TEST(Dispatcher, SetsTheVaultOnlyToAFolderChosenInTheFolderDialog) {
  TempDir home;
  const auto record = home / "config" / platform::kChosenFoldersFile;
  platform::keep_folder_dialog_paths(record);
  const auto vault = home / "Notes";
  const auto secrets = home / ".ssh";
  std::filesystem::create_directories(vault);
  std::filesystem::create_directories(secrets);
  const std::string refused = "Mirror vault was not chosen in the folder dialog";

  const std::string not_chosen[] = {vault.string(), secrets.string(), home.path().string()};
  for (const auto& folder : not_chosen) {
    EXPECT_EQ(call_command("mirror_set_vault", {{"vault", folder}}).error, refused) << folder;
  }
  ASSERT_TRUE(platform::record_folder_dialog_path(vault.string()).ok());
  const std::string still_refused[] = {secrets.string(), home.path().string(), vault.string() + "/",
                                       (vault / ".." / ".ssh").string(), (vault / "..").string()};
  for (const auto& folder : still_refused) {
    EXPECT_EQ(call_command("mirror_set_vault", {{"vault", folder}}).error, refused) << folder;
  }
  EXPECT_FALSE(std::filesystem::exists(secrets / ".tavelo"));
  EXPECT_FALSE(std::filesystem::exists(home / ".tavelo"));

  // The next run starts from the record: the chosen folder resumes, the others stay refused.
  platform::keep_folder_dialog_paths(record);
  const auto resumed = call_command("mirror_set_vault", {{"vault", vault.string()}});
  EXPECT_EQ(resumed.error, std::nullopt);
  EXPECT_EQ(resumed.value, Json(nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(vault / ".tavelo"));
  EXPECT_EQ(call_command("mirror_set_vault", {{"vault", secrets.string()}}).error, refused);
  platform::keep_folder_dialog_paths(home / "none.json");
}

}  // namespace

namespace {

// The folder an earlier version mirrored into (kept then in the page's settings) is taken over
// once, when there is no record yet; after that the page's settings never add a folder.
TEST(Dispatcher, TakesOverTheEarlierVersionsMirrorFolderOnce) {
  struct Case {
    const char* settings;  // nullptr: no settings file
    std::vector<std::string> chosen;
  };
  const Case cases[] = {
      {nullptr, {}},
      {"{\"tavelo:mirror-folder\": \"/home/u/Notes\", \"other\": 1}", {"/home/u/Notes"}},
      {"{\"tavelo:mirror-folder\": null}", {}},
      {"{\"tavelo:mirror-folder\": \"\"}", {}},
      {"{\"tavelo:mirror-folder\": 7}", {}},
      {"[\"/home/u/Notes\"]", {}},
      {"{\"tavelo:mirror-fol", {}},
  };
  for (const auto& c : cases) {
    TempDir config;
    platform::keep_folder_dialog_paths(config / platform::kChosenFoldersFile);
    if (c.settings != nullptr) std::ofstream(config / "tavelo.json", std::ios::binary) << c.settings;
    ASSERT_TRUE(tavelo::adopt_earlier_mirror_folder(config.path()).ok());
    EXPECT_EQ(platform::folder_dialog_paths(), c.chosen) << (c.settings ? c.settings : "no settings");
    EXPECT_TRUE(std::filesystem::exists(config / platform::kChosenFoldersFile));

    // A later start, after the page has written another folder into its settings.
    std::ofstream(config / "tavelo.json", std::ios::binary | std::ios::trunc)
        << "{\"tavelo:mirror-folder\": \"/home/u/.ssh\"}";
    platform::keep_folder_dialog_paths(config / platform::kChosenFoldersFile);
    ASSERT_TRUE(tavelo::adopt_earlier_mirror_folder(config.path()).ok());
    EXPECT_EQ(platform::folder_dialog_paths(), c.chosen);
  }
  TempDir none;
  platform::keep_folder_dialog_paths(none / "none.json");
}

}  // namespace
