/*
 * Checks how a request path is turned into a stored, Brotli-compressed asset. A Site compresses
 * small texts and keeps their bytes, builds an entry for each, and hands them out as a table that
 * the lookups run against. The Site has to outlive its table, because entries point into the bytes
 * it holds. Percent decoding is tested apart, without a table.
 */
#include "platform/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using platform::AssetEntry;
using platform::AssetTable;

std::string compress(const std::string& text) {
  // Sized for the worst case, since the encoder fails when its output does not fit.
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  // Goes in as the room available and comes back as the number of bytes written, to which `out` is
  // then cut.
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A small site: files and their content, compressed the way the build stores them.
class Site {
 public:
  void add(std::string path, std::string content) {
    stored_.push_back(compress(content));
    // The size passed on is that of the text before compression, which the lookup compares with
    // what it unpacks.
    add_raw(std::move(path), stored_.back(), content.size());
  }
  // Takes the stored bytes and the claimed size separately, so a test can make them disagree. Only
  // a pointer to `stored` is kept, so it must be an element of `stored_` and not a temporary.
  void add_raw(std::string path, const std::string& stored, std::size_t size) {
    paths_.push_back(std::move(path));
    entries_.push_back(
        AssetEntry{paths_.back(), reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size(), size});
  }
  AssetTable table() {
    // Entries are added in any order but handed over sorted by path.
    std::sort(entries_.begin(), entries_.end(), [](auto& a, auto& b) { return a.path < b.path; });
    return AssetTable{entries_, {}};
  }
  // A deque, because push_back leaves its elements where they are; a vector would move the strings
  // as it grows and leave earlier entries with dangling pointers.
  std::deque<std::string> stored_;

 private:
  std::deque<std::string> paths_;
  std::vector<AssetEntry> entries_;
};

Site standard_site() {
  Site site;
  site.add("/index.html", "<start page>");
  site.add("/_app/version.json", R"({"version":"0.24.1"})");
  site.add("/download.html", "<download>");
  site.add("/docs/index.html", "<docs>");
  site.add("/notes é.txt", "accented");
  return site;
}

TEST(AssetLookup, ResolvesPathsWithTheRouterFallbacks) {
  struct Case {
    const char* request;
    const char* served;
  };
  // A path is tried as it stands, with `.html` added and as a folder with `index.html`; if nothing
  // matches, the start page is served. So `/docs/` loses its slash and finds `/docs/index.html`,
  // while `/_app/missing.js` gets the start page rather than a failure.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/_app/version.json", "/_app/version.json"},
      {"/_app/version.json/", "/_app/version.json"},  // one trailing "/" is dropped
      {"/%5Fapp/version%2Ejson", "/_app/version.json"},
      {"/download", "/download.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/notes%20%C3%A9.txt", "/notes é.txt"},
      {"/notes/6f1c2a9e-0000-4000-8000-000000000000", "/index.html"},  // a client route
      {"/settings", "/index.html"},
      {"/_app/missing.js", "/index.html"},
  };
  Site site = standard_site();
  const AssetTable table = site.table();
  for (const auto& c : cases) {
    const auto asset = platform::lookup_asset(table, c.request);
    ASSERT_TRUE(asset.has_value()) << c.request;
    EXPECT_EQ(asset->path, c.served) << c.request;
  }
}

TEST(AssetLookup, DecompressesTheContentAndNamesItsType) {
  Site site = standard_site();
  const auto asset = platform::lookup_asset(site.table(), "/_app/version.json");
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->bytes, R"({"version":"0.24.1"})");
  EXPECT_EQ(asset->mime_type, "application/json");
  EXPECT_EQ(platform::lookup_asset(site.table(), "/")->mime_type, "text/html");
}

// The last fallback needs `/index.html` in the table; without it an unknown path has no answer,
// but exact matches still work.
TEST(AssetLookup, NotFoundWithoutAStartPage) {
  Site site;
  site.add("/robots.txt", "User-agent: *\nAllow: /\n");
  EXPECT_FALSE(platform::lookup_asset(site.table(), "/missing").has_value());
  EXPECT_FALSE(platform::lookup_asset(site.table(), "/").has_value());
  EXPECT_TRUE(platform::lookup_asset(site.table(), "/robots.txt").has_value());
}

TEST(AssetLookup, AStreamThatDoesNotDecompressIsNotFound) {
  Site site;
  // With a start page present, a broken asset must still be not found, and not be answered with
  // that page.
  site.add("/index.html", "<start page>");
  const std::string good = compress("some script");
  site.stored_.push_back(good.substr(0, good.size() / 2));  // cut short
  // 11 is the true length of "some script", so the cut stream alone is at fault.
  site.add_raw("/truncated.js", site.stored_.back(), 11);
  site.stored_.push_back("not brotli at all");
  site.add_raw("/garbage.js", site.stored_.back(), 5);
  site.stored_.push_back(good);
  site.add_raw("/wrong-size.js", site.stored_.back(), 4);  // stored size disagrees
  const AssetTable table = site.table();
  for (const char* path : {"/truncated.js", "/garbage.js", "/wrong-size.js"}) {
    EXPECT_FALSE(platform::lookup_asset(table, path).has_value()) << path;
  }
}

TEST(PercentDecode, DecodesEscapesAndReplacesWhatIsNotUtf8) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Escapes become bytes first and the result is then checked as UTF-8: `%C3%A9` joins into one
  // character, while the three bytes of `%ED%A0%80` are replaced one by one.
  const Case cases[] = {
      {"/plain", "/plain"},
      {"/a%20b", "/a b"},
      {"/%2e%2E", "/.."},
      {"/%C3%A9", "/\xC3\xA9"},
      {"/100%", "/100%"},         // a lone "%" stays
      {"/%zz", "/%zz"},           // not hex: left as it is
      {"/%4", "/%4"},             // cut short
      {"/%FF", "/\xEF\xBF\xBD"},  // not UTF-8: replacement character
      {"/%C3", "/\xEF\xBF\xBD"},
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
      {"/%F0%9F%98%80", "/\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::percent_decode(c.in), c.out) << c.in;
}

}  // namespace
