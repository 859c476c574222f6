// Fetching with curl: the exact argv, the URL rule, the error texts (fake curl), and the real curl
// against a local HTTPS server with a throwaway CA.
#include <gtest/gtest.h>

#include <list>

#include "https_server.hpp"
#include "update/curl.hpp"
#include "update_fixtures.hpp"

namespace qv::update {
namespace curl_test {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::FakeCurl;

std::vector<std::string> curl_argv(const std::string& limit, const std::string& output, const std::string& url,
                                   const std::optional<std::string>& max_bytes = std::nullopt) {
  std::vector<std::string> argv = {"--proto",  "=https",       "--fail",     "--location",
                                   "--silent", "--show-error", "--max-time", limit};
  if (max_bytes) argv.insert(argv.end(), {"--max-filesize", *max_bytes});
  argv.insert(argv.end(), {"--output", output, "--", url});
  return argv;
}

TEST(CurlCommand, ArgumentsAreFixedAndTheUrlComesAfterTheEndOfOptions) {
  // curl_command does not judge the URL, so this one starts like an option on purpose. Only the
  // `--` before it keeps curl from reading `-o/etc/x` as an output path. The space in the output
  // name shows that each value stays a single argument.
  auto req = curl_command("-o/etc/x https://h/m.json", 300, "/tmp/out file");
  EXPECT_EQ(req.program, "curl");
  EXPECT_EQ(req.args, curl_argv("300", "/tmp/out file", "-o/etc/x https://h/m.json"));
  EXPECT_FALSE(req.cwd.has_value());
  EXPECT_EQ(curl_command("https://h/f", 300, "-", 19).args, curl_argv("300", "-", "https://h/f", "19"));
}

TEST(CurlFetch, ChecksTheTrimmedUrlButPassesItAsGiven) {
  FakeCurl fake;
  struct Refused {
    std::string url, error;
  };
  for (const auto& c : std::vector<Refused>{{" -https://h/m", "update URL must not start with '-'"},
                                            {"http://h/m", "update URL must use https://: http://h/m"},
                                            {"HTTPS://h/m", "update URL must use https://: HTTPS://h/m"},
                                            {" \t", "update URL must use https://: "},
                                            {"", "update URL must use https://: "}}) {
    auto f = fetch_with_curl(c.url, 30);
    ASSERT_FALSE(f.ok()) << c.url;
    EXPECT_EQ(f.error().message(), c.error);
    auto d = download_with_curl(c.url, fake.dir() / "out");
    ASSERT_FALSE(d.ok()) << c.url;
    EXPECT_EQ(d.error().message(), c.error);
  }
  EXPECT_TRUE(fake.calls().empty()) << "a refused URL must never reach curl";

  // The reply is registered under the padded text and the recorded argv must contain it as well,
  // so passing a trimmed URL to curl would fail here.
  const std::string padded = "  https://h/m.json\t ";
  fake.reply(padded, "  {body}\n");
  auto body = fetch_with_curl(padded, 2);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, "  {body}\n");  // untrimmed
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0], curl_argv("2", "-", padded));
}

TEST(CurlFetch, FailuresNameTheUrlAsGiven) {
  FakeCurl fake;
  // This body sits exactly on the manifest limit of 1048576 bytes and must be accepted. The
  // "/huge" reply adds one byte and must be refused, which pins the limit as inclusive.
  std::string big(kMaxManifestBytes, 'x');
  fake.reply("https://h/404", "", 22, "\n  curl: (22) The requested URL returned error: 404\n\n");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is "(" and not a continuation byte, so the body
  // is invalid although curl itself succeeded.
  fake.reply("https://h/bad-utf8", "{\"a\":\"\xC3\x28\"}");
  fake.reply("https://h/exact", big);
  fake.reply("https://h/huge", big + "y");
  struct Case {
    std::string url;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"https://h/404", "curl failed for https://h/404: curl: (22) The requested URL returned error: 404"},
           {"https://h/unknown", "curl failed for https://h/unknown: curl: (6) Could not resolve host: fake"},
           {"https://h/bad-utf8", "manifest is not valid UTF-8"},
           {"https://h/huge", "curl failed for https://h/huge: manifest larger than 1048576 bytes"},
       }) {
    auto f = fetch_with_curl(c.url, 30);
    ASSERT_FALSE(f.ok()) << c.url;
    EXPECT_EQ(f.error().message(), c.error);
  }
  auto exact = fetch_with_curl("https://h/exact", 30);
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->size(), kMaxManifestBytes);

  // Unlike a fetch, a failed download keeps curl's error text out of its top message. The argv
  // below also shows the defaults: a limit of 300 seconds, kMaxDownloadBytes as the size cap, and
  // "-" as output, so curl writes to stdout and not to the file.
  fake.reply("https://h/dl", "", 22, "curl: (22) The requested URL returned error: 500\n");
  auto d = download_with_curl("https://h/dl", fake.dir() / "out");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "failed to download https://h/dl");
  EXPECT_EQ(fake.calls().back(), curl_argv("300", "-", "https://h/dl", std::to_string(kMaxDownloadBytes)));
}

TEST(CurlFetch, AMissingCurlIsReportedAsNotRunnable) {
  testing::TempDir empty;
  // With PATH pointing at an empty directory no curl can be found, so starting the program fails,
  // which has its own message, distinct from that of a curl that ran and failed. The system's
  // reason is expected in the causes.
  testing::EnvOverride path("PATH", empty.path().string());
  auto f = fetch_with_curl("https://h/m.json", 30);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "failed to run curl for https://h/m.json");
  ASSERT_FALSE(f.error().causes().empty());
  EXPECT_NE(f.error().causes()[0].find("No such file or directory"), std::string::npos) << f.error().causes()[0];
  auto d = download_with_curl("https://h/f", empty.path() / "f");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "failed to run curl for https://h/f");
}

// The real curl, over TLS to 127.0.0.1, trusting only the test CA.
class RealCurl : public ::testing::Test {
 protected:
  // curl reads CURL_CA_BUNDLE from the environment, so the certificates must exist before the
  // variable is set. The proxy variables are overridden with no value, since a proxy from the
  // developer's shell would otherwise receive the requests meant for the local server.
  void SetUp() override {
    certs_ = link::testing::make_test_certificates(dir_.path() / "tls", "DNS:localhost");
    bundle_.emplace("CURL_CA_BUNDLE", certs_.ca_cert.string());
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      proxies_.emplace_back(proxy, std::nullopt);
  }

  testing::TempDir dir_;
  link::testing::TestCertificates certs_;
  std::optional<testing::EnvOverride> bundle_;
  // A list constructs each override in place and never moves it when another is added, as a vector
  // would on growth.
  std::list<testing::EnvOverride> proxies_;
};

TEST_F(RealCurl, FetchesDownloadsAndFailsOnErrorsAndTimeOuts) {
  std::string binary;
  // Since 7 is odd, the low byte of `i * 7` runs through all 256 values, including NUL and
  // newline, so any text handling on the way to the file would show. At 200000 bytes the body also
  // needs several server writes.
  for (int i = 0; i < 200000; ++i) binary += static_cast<char>(i * 7);
  testing::HttpsServer server(certs_, {{"/update/cli.json", {200, "{\"schema\":1}\n", 0ms}},
                                       {"/dl/quorvane", {200, binary, 0ms}},
                                       {"/slow.json", {200, "{}", 60000ms}}});
  auto body = fetch_with_curl(server.url("/update/cli.json"), 30);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, "{\"schema\":1}\n");

  auto file = dir_.path() / "download";
  ASSERT_TRUE(download_with_curl(server.url("/dl/quorvane"), file).ok());
  EXPECT_TRUE(testing::read_file(file) == binary);

  auto missing = fetch_with_curl(server.url("/nope.json"), 30);
  ASSERT_FALSE(missing.ok());
  // `rfind(text, 0) == 0` is a prefix test. Exit code 22 is what `--fail` makes of an HTTP error
  // status; here it is the server's 404 for a path without a route.
  EXPECT_EQ(missing.error().message().rfind("curl failed for " + server.url("/nope.json") + ": curl: (22) ", 0), 0u)
      << missing.error().message();
  EXPECT_NE(missing.error().message().find("404"), std::string::npos) << missing.error().message();

  // The lower bound leaves 100 ms of slack under the 2 s limit for timer differences. The upper
  // bound stays below the 60 s delay, so waiting for the answer cannot pass.
  auto start = std::chrono::steady_clock::now();
  auto slow = fetch_with_curl(server.url("/slow.json"), kBackgroundManifestSeconds);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow.ok()) << "a 60 s answer must not beat a 2 s limit";
  EXPECT_EQ(slow.error().message().rfind("curl failed for " + server.url("/slow.json") + ": curl: (28) ", 0), 0u)
      << slow.error().message();
  // curl's own limit ended it (error 28 above), not the answer, and not before the limit.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 50000ms);
}

TEST_F(RealCurl, ADownloadStopsAtItsAnnouncedSize) {
  const std::string huge(64u << 20, 'x');
  const std::string small = "nineteen bytes long";
  // Without a Content-Length curl cannot refuse the body up front, so "/unannounced" exercises the
  // count of bytes as they arrive, while "/announced" declares 67108864 bytes against a limit of
  // 19.
  testing::HttpsServer server(certs_, {{"/announced", {200, huge, 0ms}},
                                       {"/unannounced", {200, huge, 0ms, false}},
                                       {"/exact", {200, small, 0ms, false}}});
  struct Case {
    std::string path;
    std::optional<uint64_t> max_bytes;
    std::string cause;  // empty: curl's own refusal, before any byte
  };
  for (const auto& c : std::vector<Case>{{"/announced", small.size(), ""},
                                         {"/unannounced", small.size(), "more than 19 bytes arrived"},
                                         {"/unannounced", 1u << 20, "more than 1048576 bytes arrived"}}) {
    const auto file = dir_.path() / "download";
    auto d = download_with_curl(server.url(c.path), file, c.max_bytes);
    ASSERT_FALSE(d.ok()) << c.path;
    EXPECT_EQ(d.error().message(), "failed to download " + server.url(c.path));
    if (!c.cause.empty()) {
      ASSERT_FALSE(d.error().causes().empty()) << c.path;
      EXPECT_EQ(d.error().causes()[0], c.cause);
    }
    // This overload of file_size throws if the file is missing, so the check also relies on a
    // refused download leaving a file at that path.
    EXPECT_LE(fs::file_size(file), *c.max_bytes) << c.path << ": more than the announced size was written";
  }
  // curl was stopped long before the server could hand over its 64 MiB.
  EXPECT_LT(server.body_bytes_sent("/unannounced"), 2 * (huge.size() / 4)) << "curl read on past the size";
  // Some bytes may sit in socket buffers after curl quits, so the bound is a generous 16 MiB per
  // download. The counter adds up over connections, and "/unannounced" was requested twice, hence
  // the doubled bound above.
  EXPECT_LT(server.body_bytes_sent("/announced"), huge.size() / 4) << "curl read on past the size";

  // Exactly 19 bytes under a limit of 19 must succeed, even with no announced length: only a byte
  // beyond the limit is an error.
  const auto file = dir_.path() / "exact";
  auto d = download_with_curl(server.url("/exact"), file, small.size());
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(testing::read_file(file), small);
}

}  // namespace curl_test
}  // namespace qv::update
