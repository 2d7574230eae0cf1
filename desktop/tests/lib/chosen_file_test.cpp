/*
 * Checks the base64 encoder, then the command that hands a file's bytes to the page as base64. The
 * command accepts a path once it has been recorded as opened, so a test records first and reads
 * after. The missing and the oversized file are recorded too: their answers then come from the
 * reading, not from the check of the choice.
 */
#include "lib/chosen_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../command_call.h"
#include "../temp_dir.h"
#include "platform/services/dialog.h"

namespace {

using platform::Json;

CommandAnswer read_through_shell(const std::string& path) { return call_command("read_chosen_file", {{"path", path}}); }

std::string write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

TEST(Base64, EncodesEveryRemainder) {
  // The bytes ff 00 fe split into the six-bit values 63, 48, 3 and 62, giving "/wD+": a zero byte
  // inside and both non-alphanumeric digits.
  const std::pair<std::string, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xff\x00\xfe", 3), "/wD+"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "iVBORw0KGgo="},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(tavelo::base64(bytes), text) << text;
}

TEST(ReadChosenFile, ReadsAFileTheOpenDialogHandedBack) {
  TempDir dir;
  const std::string bytes("\x89PNG\r\n\x1a\n\0\0 pixels", 17);
  const auto path = write_file(dir / "face.png", bytes);
  platform::record_opened_file_path(path);
  const CommandAnswer a = read_through_shell(path);
  ASSERT_FALSE(a.error.has_value()) << *a.error;
  EXPECT_EQ(a.value, Json(tavelo::base64(bytes)));
}

TEST(ReadChosenFile, ReadsNoOtherFile) {
  TempDir dir;
  const auto chosen = write_file(dir / "face.png", "picture");
  const auto other = write_file(dir / "secret.txt", "not for the page");
  platform::record_opened_file_path(chosen);
  // A save dialog's path is a place to write, not a file the user gave to be read.
  platform::record_save_dialog_path(other);
  // The last two name the chosen picture in another spelling and are refused as well, so a path
  // has to come back exactly as recorded.
  for (const auto& path : {other, (dir / "." / "face.png").string(), (dir / "face.png/").string()}) {
    const CommandAnswer a = read_through_shell(path);
    ASSERT_TRUE(a.error.has_value()) << path;
    EXPECT_EQ(*a.error, "The file was not chosen in the open dialog") << path;
  }
}

TEST(ReadChosenFile, AnswersWhyItCannotRead) {
  TempDir dir;
  const auto gone = (dir / "gone.png").string();
  platform::record_opened_file_path(gone);
  const CommandAnswer missing = read_through_shell(gone);
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(*missing.error, "No such file or directory (os error 2)");

  const auto large = (dir / "large.png").string();
  // Growing an empty file to one byte past the limit tests the boundary without writing 32 MB of
  // content.
  std::filesystem::resize_file(write_file(large, ""), tavelo::kMaxChosenFileBytes + 1);
  platform::record_opened_file_path(large);
  const CommandAnswer big = read_through_shell(large);
  ASSERT_TRUE(big.error.has_value());
  EXPECT_EQ(*big.error, "The file is larger than 32 MB");

  // The length 3 keeps the NUL and the "b" in the path.
  const CommandAnswer nul = call_command("read_chosen_file", {{"path", std::string("a\0b", 3)}});
  ASSERT_TRUE(nul.error.has_value());
}

}  // namespace
