#include "lib/commands.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "assist/chat.h"
#include "assist/commands.h"
#include "lib/chosen_file.h"
#include "lib/export.h"
#include "lib/keyring.h"
#include "lib/mirror/mirror.h"
#include "lib/states.h"
#include "platform/json_read.h"
#include "platform/services/dialog.h"

namespace tavelo {
namespace {

using platform::Error;
using platform::Invoke;
using platform::Json;
using platform::Result;

Error argument_error(const Invoke& call, std::string_view key, const std::string& detail) {
  return Error{"invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + detail};
}

// The shared first steps of taking an argument: the raw value, or why there is none.
Result<const Json*> raw(const Invoke& call, std::string_view key, bool optional) {
  if (call.bytes_payload) {
    return argument_error(call, key,
                          "command " + call.command + " expected a value for key " + std::string(key) +
                              " but the IPC call used a bytes payload");
  }
  const auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
  if (it == call.args.end()) {
    if (optional) return static_cast<const Json*>(nullptr);
    return argument_error(call, key, "command " + call.command + " missing required key " + std::string(key));
  }
  return &*it;
}

Error wrong_type(const Invoke& call, std::string_view key, const Json& value, std::string_view expected) {
  return argument_error(
      call, key, "invalid type: " + platform::describe_json_value(value) + ", expected " + std::string(expected));
}

using Body = std::function<Result<Json>(Invoke&, CommandContext&)>;
// The work of a command once the main thread has taken its arguments.
using Task = std::function<Result<Json>()>;
using Start = std::function<Result<Task>(Invoke&, CommandContext&)>;

struct Command {
  bool async;  // runs on a worker thread instead of the main thread
  Body body;
  // Instead of `body`: takes the arguments on the main thread, then the task runs on a worker.
  Start start = nullptr;
};

// Takes the text arguments in order, then runs `then`; the first failure answers.
Body with_texts(std::vector<std::string_view> keys,
                std::function<Result<Json>(Invoke&, CommandContext&, const std::vector<std::string>&)> then) {
  return [keys = std::move(keys), then = std::move(then)](Invoke& call, CommandContext& context) -> Result<Json> {
    std::vector<std::string> values;
    for (const auto key : keys) {
      auto v = args::text(call, key);
      if (!v) return Error{v.error()};
      values.push_back(std::move(v.value()));
    }
    return then(call, context, values);
  };
}

Result<Json> list_models(Invoke& call, CommandContext&) {
  auto workspace = args::text(call, "workspaceId");
  if (!workspace) return Error{workspace.error()};
  auto provider = args::text(call, "provider");
  if (!provider) return Error{provider.error()};
  auto base = args::optional_text(call, "baseUrl");
  if (!base) return Error{base.error()};
  return assist::list_models_command(workspace.value(), provider.value(), base.value());
}

// assist_chat's arguments are taken, and its stop put in place, on the main
// thread in the order the page's calls come, before the chat goes to a worker:
// an assist_cancel the page sends right behind it then always finds it.
Result<Task> start_chat(Invoke& call, CommandContext& context) {
  auto raw_request = args::record(call, "request", "struct AssistChatRequest");
  // Made whatever the request is, so that even a refused call ends the page's channel.
  auto channel = args::channel(call, "onEvent");
  if (!raw_request) return Error{raw_request.error()};
  auto request = assist::read_chat_request(raw_request.value(), args::repeated_keys(call, "request"));
  if (!request) return argument_error(call, "request", request.error());
  if (!channel) return Error{channel.error()};
  auto abort = assist::register_chat(*context.assist, request.value().request_id);
  return Task([state = context.assist, request = std::move(request.value()), channel = std::move(channel.value()),
               abort = std::move(abort)]() { return assist::chat_command(*state, request, channel, abort); });
}

Result<Json> has_key(Invoke&, CommandContext&, const std::vector<std::string>& texts) {
  return assist::has_key_command(texts[0], texts[1]);
}

Result<Json> set_key(Invoke&, CommandContext&, const std::vector<std::string>& texts) {
  return assist::set_key_command(texts[0], texts[1], texts[2]);
}

Result<Json> delete_key(Invoke&, CommandContext&, const std::vector<std::string>& texts) {
  return assist::delete_key_command(texts[0], texts[1]);
}

Result<Json> cancel(Invoke&, CommandContext& context, const std::vector<std::string>& texts) {
  return assist::cancel_command(*context.assist, texts[0]);
}

Result<Json> set_vault(Invoke& call, CommandContext& context) {
  auto vault = args::path(call, "vault");
  if (!vault) return Error{vault.error()};
  // The mirror reads and writes every file under its folder: only one the user picked in the
  // folder dialog (now or in an earlier run) will do, never one the page names by itself.
  const auto chosen = platform::folder_dialog_paths();
  if (std::find(chosen.begin(), chosen.end(), vault.value()) == chosen.end()) {
    return Error{"Mirror vault was not chosen in the folder dialog"};
  }
  const MirrorEvents events{call.runtime.post_main, [emit = context.emit](const Json& payload) {
                              if (emit) emit(kMirrorEvent, payload);
                            }};
  if (auto r = mirror_set_vault(events, *context.mirror, vault.value()); !r) return Error{r.error()};
  return Json(nullptr);
}

Result<Json> scan(Invoke& call, CommandContext& context, const std::vector<std::string>&) {
  // [path, token] pairs of the files whose bytes the page holds; optional. Pairs, not an
  // object: the call's objects keep their keys in order, which costs a search of the keys
  // before each one, and a vault's thousands of paths would cost seconds.
  std::map<std::string, std::string> known;
  if (call.args.is_object() && call.args.contains("known") && !call.args["known"].is_null()) {
    auto record = args::record(call, "known", "an array");
    if (!record) return Error{record.error()};
    if (!record.value().is_array()) return Error{"argument `known` must be an array"};
    for (const auto& pair : record.value()) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return Error{"argument `known` must hold [path, token] pairs of texts"};
      }
      known.emplace(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  auto files = mirror_scan(*context.mirror, known);
  if (!files) return Error{files.error()};
  Json list = Json::array();
  for (const auto& file : files.value()) {
    if (!file.skipped.empty()) {
      list.push_back(Json{{"path", file.path}, {"content", nullptr}, {"token", nullptr}, {"skipped", file.skipped}});
      continue;
    }
    if (file.unchanged) {
      list.push_back(Json{{"path", file.path}, {"token", file.token}, {"id", file.note_id}, {"unchanged", true}});
      continue;
    }
    Json entry{{"path", file.path}, {"content", file.content}, {"token", file.token}};
    if (file.duplicate) entry["duplicate"] = true;
    if (!file.note_id.empty()) entry["id"] = file.note_id;
    list.push_back(std::move(entry));
  }
  return list;
}

Result<Json> stop(Invoke&, CommandContext& context, const std::vector<std::string>&) {
  if (auto r = mirror_stop(*context.mirror); !r) return Error{r.error()};
  return Json(nullptr);
}

Result<Json> write_note(Invoke& call, CommandContext& context, const std::vector<std::string>& texts) {
  auto replaces = args::optional_text(call, "replaces");
  if (!replaces) return Error{replaces.error()};
  auto adopt = args::optional_text(call, "adopt");
  if (!adopt) return Error{adopt.error()};
  auto written = mirror_write_note(*context.mirror, texts[0], texts[1], texts[2], replaces.value(), adopt.value());
  if (!written) return Error{written.error()};
  const auto& outcome = written.value();
  Json result{{"path", outcome.path}, {"written", outcome.written}};
  result["token"] = outcome.token.empty() ? Json(nullptr) : Json(outcome.token);
  if (!outcome.written) {
    result["content"] = outcome.content ? Json(*outcome.content) : Json(nullptr);
    if (!outcome.skipped.empty()) result["skipped"] = outcome.skipped;
  }
  return result;
}

Result<Json> trash_note(Invoke&, CommandContext& context, const std::vector<std::string>& texts) {
  auto moved = mirror_trash_note(*context.mirror, texts[0]);
  if (!moved) return Error{moved.error()};
  return Json(moved.value());
}

// The account token lives in the desktop keyring, never in the page's storage.
constexpr const char* kTokenService = "app.tavelo.desktop";
constexpr const char* kTokenAccount = "auth-token";
constexpr const char* kTokenLabel = "Tavelo account token";

Result<Json> read_token(Invoke&, CommandContext&, const std::vector<std::string>&) {
  auto token = read_secret(kTokenService, kTokenAccount);
  if (!token) return Error{token.error()};
  if (!token.value()) return Json(nullptr);
  return Json(*token.value());
}

Result<Json> store_token(Invoke&, CommandContext&, const std::vector<std::string>& texts) {
  if (auto stored = store_secret(kTokenService, kTokenAccount, kTokenLabel, texts[0]); !stored) {
    return Error{stored.error()};
  }
  return Json(nullptr);
}

Result<Json> delete_token(Invoke&, CommandContext&, const std::vector<std::string>&) {
  if (auto deleted = delete_secret(kTokenService, kTokenAccount); !deleted) return Error{deleted.error()};
  return Json(nullptr);
}

Result<Json> export_markdown(Invoke& call, CommandContext&) {
  auto path = args::path(call, "path");
  if (!path) return Error{path.error()};
  auto content = args::text(call, "content");
  if (!content) return Error{content.error()};
  if (auto written = export_markdown_file(path.value(), content.value()); !written) return Error{written.error()};
  return Json(nullptr);
}

Result<Json> read_chosen(Invoke& call, CommandContext&) {
  auto path = args::path(call, "path");
  if (!path) return Error{path.error()};
  auto data = read_chosen_file(path.value());
  if (!data) return Error{data.error()};
  return Json(std::move(data.value()));
}

const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"mirror_set_vault", {false, set_vault}},
      // The file work of these (a whole vault read, a flush to disk) runs on a worker thread, so
      // a slow disk or a huge vault never holds up the window; the mirror serialises them itself.
      {"mirror_scan", {true, with_texts({}, scan)}},
      {"mirror_stop", {false, with_texts({}, stop)}},
      {"mirror_write_note", {true, with_texts({"id", "preferredName", "content"}, write_note)}},
      {"mirror_trash_note", {true, with_texts({"id"}, trash_note)}},
      {"export_markdown_file", {false, export_markdown}},
      // A picture can be large: read off the main loop.
      {"read_chosen_file", {true, read_chosen}},
      {"assist_has_key", {false, with_texts({"workspaceId", "provider"}, has_key)}},
      {"assist_set_key", {false, with_texts({"workspaceId", "provider", "key"}, set_key)}},
      {"assist_delete_key", {false, with_texts({"workspaceId", "provider"}, delete_key)}},
      {"assist_cancel", {false, with_texts({"requestId"}, cancel)}},
      {"assist_list_models", {true, list_models}},
      {"assist_chat", {true, nullptr, start_chat}},
      // Read on every session check, the first ones while the first frames are drawn: a keyring
      // round trip (the secret service may first have to start) must not hold up the main loop.
      {"auth_token_read", {true, with_texts({}, read_token)}},
      {"auth_token_store", {false, with_texts({"token"}, store_token)}},
      {"auth_token_delete", {false, with_texts({}, delete_token)}},
  };
  return table;
}

}  // namespace

namespace args {

Result<std::string> text(const Invoke& call, std::string_view key) {
  auto v = raw(call, key, false);
  if (!v) return Error{v.error()};
  const Json& value = *v.value();
  if (!value.is_string()) return wrong_type(call, key, value, "a string");
  return value.get<std::string>();
}

Result<std::string> path(const Invoke& call, std::string_view key) {
  auto v = text(call, key);
  if (v && v.value().find('\0') != std::string::npos) {
    return argument_error(call, key, "the path holds a NUL character");
  }
  return v;
}

Result<std::optional<std::string>> optional_text(const Invoke& call, std::string_view key) {
  auto v = raw(call, key, true);
  if (!v) return Error{v.error()};
  if (v.value() == nullptr || v.value()->is_null()) return std::optional<std::string>();
  const Json& value = *v.value();
  if (!value.is_string()) return wrong_type(call, key, value, "a string");
  return std::optional<std::string>(value.get<std::string>());
}

Result<Json> record(const Invoke& call, std::string_view key, std::string_view type_name) {
  auto v = raw(call, key, false);
  if (!v) return Error{v.error()};
  const Json& value = *v.value();
  if (!value.is_object() && !value.is_array()) return wrong_type(call, key, value, type_name);
  return value;
}

Result<std::shared_ptr<platform::Channel>> channel(const Invoke& call, std::string_view key) {
  auto v = raw(call, key, false);
  if (!v) return Error{v.error()};
  const Json& value = *v.value();
  if (!value.is_string()) return wrong_type(call, key, value, "a string");
  const auto text = value.get<std::string>();
  const auto id = platform::Channel::parse(text);
  if (!id) {
    return Error{"invalid channel value `" + text + "`, expected a string in the `" +
                 std::string(platform::Channel::kPrefix) + "ID` format"};
  }
  return std::make_shared<platform::Channel>(*id, call.runtime, call.sink);
}

const platform::RepeatedKeys& repeated_keys(const Invoke& call, std::string_view key) {
  static const platform::RepeatedKeys none;
  const auto it = call.repeated_keys.find(key);
  return it == call.repeated_keys.end() ? none : it->second;
}

}  // namespace args

platform::Result<void> adopt_earlier_mirror_folder(const std::filesystem::path& config_dir) {
  if (platform::folder_dialog_record_exists()) return {};
  std::ifstream in(config_dir / "tavelo.json", std::ios::binary);
  if (in) {
    const auto settings = platform::read_json(std::string(std::istreambuf_iterator<char>(in), {}));
    const auto folder = settings.is_object() ? settings.find("tavelo:mirror-folder") : settings.end();
    if (settings.is_object() && folder != settings.end() && folder->is_string() &&
        !folder->get<std::string>().empty()) {
      return platform::record_folder_dialog_path(folder->get<std::string>());
    }
  }
  return platform::save_folder_dialog_record();
}

bool invoke_commands(Invoke& call, CommandContext& context) {
  const auto& table = commands();
  const auto it = table.find(call.command);
  if (it == table.end()) return false;
  const Command& command = it->second;
  if (command.start) {
    auto task = command.start(call, context);
    if (!task) {
      // Through the main loop, like every async answer: after the end of a channel the refused call made.
      call.runtime.post_main([call, error = task.error()]() mutable { platform::answer(call, Error{error}); });
      return true;
    }
    call.runtime.spawn([call, task = std::move(task.value())]() mutable {
      auto result = task();
      // The task lets go of its channel first, so the channel's end goes before the answer.
      task = nullptr;
      call.runtime.post_main([call, result = std::move(result)]() mutable { platform::answer(call, result); });
    });
    return true;
  }
  if (!command.async) {
    platform::answer(call, command.body(call, context));
    return true;
  }
  // Nothing keeps a handle of the task; it answers from the main loop once
  // its channel, if any, has let go, so the answer follows every message.
  call.runtime.spawn([call, &context, body = command.body]() mutable {
    auto result = body(call, context);
    call.runtime.post_main([call, result = std::move(result)]() mutable { platform::answer(call, result); });
  });
  return true;
}

}  // namespace tavelo
