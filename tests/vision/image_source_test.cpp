/*
 * Checks the way from an image reference to RGB pixels: base64 and data URLs, decoding from memory
 * and from files, the filter on network addresses, and fetching over HTTP and TLS. Expected pixels
 * are raw .rgb files that a Python script writes next to the pictures, and tests that need Pillow
 * skip without it. The network tests fork a small Python server on loopback and learn its port
 * through a pipe. Loopback is refused by default, so they first open the policy, either by an
 * environment variable or by a FetchPolicy.
 */
#include "support/built_paths.hpp"
#include "image/image_source.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using fixture::ScopedEnv;
using fixture::TempDir;

// Packs three bytes into 24 bits and emits four 6-bit digits, highest first: "Man" is 0x4d616e and
// becomes "TWFu".
std::string b64(std::span<const std::uint8_t> bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t w = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += abc[(w >> k) & 63];
  }
  // One byte left over fills two digits, the second padded with zero bits: "M" gives "TQ==".
  if (bytes.size() - i == 1) {
    const std::uint32_t w = bytes[i] << 16;
    out += abc[(w >> 18) & 63];
    out += abc[(w >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    // Two bytes left over fill three digits: "Ma" gives "TWE=".
    const std::uint32_t w = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += abc[(w >> 18) & 63];
    out += abc[(w >> 12) & 63];
    out += abc[(w >> 6) & 63];
    out += '=';
  }
  return out;
}

// A file that can't be opened yields an empty vector and no error, so a missing picture surfaces
// in the comparison that uses it.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The alternate format prints the outer message followed by its causes, joined by colons, while
// message() gives the outermost text alone. Tests use this to look for a cause.
std::string chain(const Error& e) { return fmt::format("{:#}", e); }

bool python_with_pil() { return std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0; }

// The pictures and Pillow's decoding of them, written once for the binary.
const TempDir& pictures() {
  static TempDir dir;
  // The script runs once; its result is remembered, so after a failure later calls throw again
  // without another attempt. The single quotes in the command keep a path with spaces in one
  // piece.
  static bool made = [] {
    const std::string cmd = std::string("/usr/bin/python3 ") + torvex::test::built(TORVEX_SOURCE_DIR) + "/tests/vision/make_images.py '" +
                            dir.path() + "'";
    return std::system(cmd.c_str()) == 0;
  }();
  if (!made) throw std::runtime_error("make_images.py failed");
  return dir;
}

// Proxies in the test's environment would route the loopback fixture away.
class NoProxyEnv : public ::testing::Test {
 protected:
  // As fixture members these are in force before SetUp and until the test object is destroyed.
  // Clearing the last one makes refusal of private addresses the starting point, whatever the
  // caller's shell has set.
  ScopedEnv e1{"http_proxy", nullptr}, e2{"HTTP_PROXY", nullptr}, e3{"https_proxy", nullptr},
      e4{"HTTPS_PROXY", nullptr}, e5{"all_proxy", nullptr}, e6{"ALL_PROXY", nullptr}, e7{"no_proxy", nullptr},
      e8{"NO_PROXY", nullptr}, e9{"TORVEX_ALLOW_PRIVATE_IMAGE_URLS", nullptr};
};

TEST(Base64, StrictDecoding) {
  // Refusals cover more than missing padding. In "TR==" the digit R is 17, binary 010001, and its
  // low four bits belong to no byte; "TQ==" has zeros there. "TWF=" fails likewise on two spare
  // bits. Line breaks, spaces and the URL-safe "-" are refused too.
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", ""},           {"TWFu", "Man"},      {"TWE=", "Ma"},   {"TQ==", "M"},   {"TWE", nullptr},
      {"TQ=", nullptr},   {"TWF\nu", nullptr},  {"TR==", nullptr}, {"TWF=", nullptr}, {"T=E=", nullptr},
      {"TWFu====", nullptr}, {"TW-u", nullptr}, {"TWFu TWFu", nullptr},
  };
  for (const auto& c : cases) {
    auto r = decode_base64(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << chain(r.error());
      EXPECT_EQ(std::string(r->begin(), r->end()), c.want) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

TEST(DataUrl, HeaderFormsAndErrors) {
  if (!python_with_pil()) GTEST_SKIP() << "no python3-pil";
  const auto png = read_file(pictures().file("rgb8.png"));
  const auto want = read_file(pictures().file("rgb8.png.rgb"));
  const std::string payload = b64(png);
  // The media type isn't used to pick a decoder: the same PNG bytes must decode when the header
  // names no type, or text/plain.
  for (const char* header : {"data:image/png;base64,", "data:;base64,", "data:text/plain;base64,"}) {
    auto img = fetch_image_bytes(std::string(header) + payload);
    ASSERT_TRUE(img) << header << ": " << chain(img.error());
    EXPECT_EQ(img->width, 23u);
    EXPECT_EQ(img->height, 17u);
    EXPECT_EQ(img->pixels, want) << header;
  }
  // The message tells which stage gave up. Base64 text has no comma of its own, so leaving out the
  // separator is noticed as such. "TWFu" is valid base64 for "Man", which gets past that stage and
  // fails only as an image.
  struct Bad {
    std::string ref;
    std::string message;
  } bad[] = {
      {"data:image/png," + payload, "only base64 data URLs are supported"},
      {"data:image/png;base64" + payload, "data URL without a comma"},
      {"data:image/png;base64," + payload.substr(0, 8) + "\n" + payload.substr(8), "decode data URL base64"},
      {"data:image/png;base64," + payload.substr(0, payload.find('=')) + "x", "decode data URL base64"},
      {"data:;base64,TWFu", "decode image"},
  };
  for (const auto& b : bad) {
    auto img = fetch_image_bytes(b.ref);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message(), b.message) << b.ref.substr(0, 40);
  }
}

// Prefixes are matched by exact case. Anything else is taken for a file name, so these fail on
// opening a file, and no connection is tried for the two that look like web addresses.
TEST(ImageReference, CapitalPrefixesAndShortTextsArePaths) {
  for (const char* ref : {"DATA:;base64,TWFu", "HTTP://127.0.0.1/x.png", "Https://example.org/a.png", "data", "x"}) {
    auto img = fetch_image_bytes(ref);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message(), fmt::format("open image {}", ref));
  }
}

TEST(Decoders, MatchPillow) {
  if (!python_with_pil()) GTEST_SKIP() << "no python3-pil";
  struct Case {
    const char* name;
    // Largest allowed difference per channel value. Lossless formats must match exactly; JPEG
    // decoders may round differently, hence 2.
    int tolerance;
  } cases[] = {{"rgb8.png", 0},  {"palette.png", 0}, {"grey_alpha.png", 0}, {"interlaced.png", 0},
               {"rgb16.png", 0}, {"palette_trns.png", 0}, {"rgb_trns.png", 0}, {"lossless.webp", 0}, {"photo.jpg", 2}, {"grey.jpg", 2}};
  for (const auto& c : cases) {
    const auto want = read_file(pictures().file(std::string(c.name) + ".rgb"));
    // Both entry points have to agree with the same reference, the one that is given bytes and the
    // one that is given a path.
    for (bool from_file : {false, true}) {
      auto img = from_file ? decode_image_file(pictures().file(c.name)) : decode_image_bytes(read_file(pictures().file(c.name)));
      ASSERT_TRUE(img) << c.name << ": " << chain(img.error());
      // Checked before the loop below, which indexes the decoded pixels by the reference's length.
      ASSERT_EQ(img->pixels.size(), want.size()) << c.name;
      // Three bytes per pixel for each picture, including the grey ones and those with alpha.
      ASSERT_EQ(std::size_t{img->width} * img->height * 3, want.size()) << c.name;
      int worst = 0;
      // Only the worst difference is kept, so a bad picture gives one failure instead of one per
      // byte.
      for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int(img->pixels[i]) - int(want[i])));
      EXPECT_LE(worst, c.tolerance) << c.name;
    }
  }
}

TEST(Decoders, FileFormatComesFromTheExtension) {
  if (!python_with_pil()) GTEST_SKIP() << "no python3-pil";
  TempDir dir;
  const auto png = read_file(pictures().file("rgb8.png"));
  // Writes the same PNG bytes under whichever name is given, so the outcomes below depend on the
  // name alone. The stream is a temporary, closed at the end of its statement, so the file is
  // complete before its path is returned.
  auto put = [&](const std::string& name) {
    std::ofstream(dir.file(name), std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    return dir.file(name);
  };
  EXPECT_TRUE(decode_image_file(put("upper.PNG")));
  EXPECT_TRUE(decode_image_file(put("anim.apng")));
  // No extension and an unsupported one are refused although the bytes are a good PNG. With .jpg
  // the extension wins over the content, and decoding as JPEG fails.
  for (const char* name : {"noext", "pic.gif", "pic.jpg"}) {
    auto r = decode_image_file(put(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), fmt::format("decode image {}", dir.file(name)));
  }
  // A file that isn't there is reported as an open error, distinct from the decode error above.
  auto missing = decode_image_file(dir.file("absent.png"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), fmt::format("open image {}", dir.file("absent.png")));
}

TEST(Decoders, RefuseGarbageAndTruncation) {
  if (!python_with_pil()) GTEST_SKIP() << "no python3-pil";
  auto png = read_file(pictures().file("rgb8.png"));
  // Half the file keeps a valid signature and header, so the decoder has to notice that the data
  // ends early and must not return a partly filled picture.
  png.resize(png.size() / 2);
  auto jpg = read_file(pictures().file("photo.jpg"));
  jpg.resize(40);
  const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  for (const auto& bytes : {png, jpg, gif}) {
    auto r = decode_image_bytes(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "decode image");
  }
}

TEST(Decoders, PixelLimitFromTheHeader) {
  // A PNG header claiming 20000 x 20000 pixels (1.2 GB of RGB) and no data:
  // refused before any pixel buffer exists.
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                   0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20, 8, 2, 0, 0, 0};
  // A PNG chunk's CRC covers its type and data but not its length, so it starts after the 8-byte
  // signature and the 4-byte length: 17 bytes here. The loop must finish before push_back, which
  // may move the buffer and invalidate these pointers.
  const std::uint8_t* crc_from = png.data() + 12;
  std::uint32_t crc = 0xffffffffu;
  for (const std::uint8_t* p = crc_from; p < png.data() + png.size(); ++p) {
    crc ^= *p;
    // The subtraction makes a mask from the low bit: all ones when it is set, zero otherwise, so
    // the polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  crc ^= 0xffffffffu;
  // PNG stores numbers with the high byte first.
  for (int k = 3; k >= 0; --k) png.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
  // An empty IDAT chunk (its CRC is that of the type alone) ends the header.
  png.insert(png.end(), {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xaf, 0x06, 0x1e});
  auto r = decode_image_bytes(png);
  ASSERT_FALSE(r);
  // The size has to be named somewhere in the chain, which shows that the pixel limit refused the
  // file and not the empty image data.
  EXPECT_NE(chain(r.error()).find("20000x20000"), std::string::npos) << chain(r.error());
}

TEST(PublicAddress, Bounds) {
  struct Case {
    const char* addr;
    bool is_public;
  } cases[] = {
      {"0.1.2.3", false},          {"9.255.255.255", true},     {"10.0.0.0", false},       {"11.0.0.0", true},
      {"100.63.255.255", true},    {"100.64.0.0", false},       {"100.127.255.255", false}, {"100.128.0.0", true},
      {"127.0.0.1", false},        {"169.254.1.1", false},      {"169.253.1.1", true},     {"172.15.255.255", true},
      {"172.16.0.0", false},       {"172.31.255.255", false},   {"172.32.0.0", true},      {"192.0.0.255", false},
      {"192.0.1.0", true},         {"192.0.2.1", true},         {"192.168.3.4", false},    {"192.169.0.0", true},
      {"198.18.0.1", false},        {"223.255.255.255", true},   {"224.0.0.1", false},      {"255.255.255.255", false},
      {"8.8.8.8", true},           {"::", false},               {"::1", false},            {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},    {"2002:c0a8:101::", false},  {"2002:808:808::", true},  {"64:ff9b::a00:1", false},
      {"64:ff9b::808:808", true},  {"64:ff9b:1::a00:1", false},  {"fe80::1", false},        {"febf::1", false},
      {"fec0::1", true},           {"fc00::1", false},          {"fdff::1", false},        {"ff02::1", false},
      {"::10.0.0.1", false},       {"2001:db8::1", true},
      // Benchmarking networks, local-use NAT64 and all of ::/96.
      {"198.17.255.255", true},    {"198.19.255.255", false},   {"198.20.0.0", true},      {"64:ff9b:1::808:808", false},
      {"64:ff9b:2::808:808", true}, {"::8.8.8.8", false},       {"::1:0:0:1", true},
  };
  for (const auto& c : cases) {
    auto a = parse_ip_literal(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(is_public_address(*a), c.is_public) << c.addr;
  }
}

TEST_F(NoProxyEnv, PrivateLiteralsAndPinnedNamesAreRefusedBeforeConnecting) {
  FetchPolicy pins;
  // A pin reads name:port:addresses and stands in for a DNS lookup. The second name has one public
  // and one private address, and a single private one is enough for refusal.
  pins.resolve_pins = {"inside.test:80:10.0.0.5", "mixed.test:80:8.8.8.8,192.168.1.1"};
  const char* refused[] = {
      "http://127.0.0.1/a.png",          "http://[::1]:8080/a.png",      "https://[::ffff:10.0.0.1]/a.png",
      "http://[2002:c0a8:101::]/a.png",  "http://user:pw@10.1.2.3:8443/x", "http://inside.test/a.png",
      "http://mixed.test/a.png",         "http://localhost:1/a.png",
  };
  for (const char* url : refused) {
    auto r = fetch_image_bytes_with(url, pins);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), fmt::format("image URL {} resolves to a private or loopback address", url));
  }
  auto no_host = check_image_url("no-scheme");
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().message(), "image URL has no host");
  // User information ends at the last "@". 99999 is above 65535, so it isn't split off as a port
  // and stays in the host text, whereas "+80" below is accepted as a port and dropped.
  EXPECT_EQ(image_url_host("http://a@b@host.test:99999/x"), "host.test:99999");
  EXPECT_EQ(image_url_host("http://host.test:+80?q"), "host.test");
  // An opening bracket without its partner still yields the address inside.
  EXPECT_EQ(image_url_host("http://[fe80::1"), "fe80::1");

  ScopedEnv allow("TORVEX_ALLOW_PRIVATE_IMAGE_URLS", "1");
  // The same addresses pass once the variable is set, so the refusals above came from the policy
  // and not from parsing. Only the check is called, which makes no request.
  for (const char* url : refused) EXPECT_TRUE(check_image_url_with(url, pins)) << url;
  // Only the value "1" opens the policy. This object shadows the one above and is destroyed before
  // it, so the values are put back in the right order.
  ScopedEnv almost("TORVEX_ALLOW_PRIVATE_IMAGE_URLS", "true");
  EXPECT_FALSE(check_image_url(refused[0]));
}

// The web fixture, started per test and killed at its end.
class WebFixture : public NoProxyEnv {
 protected:
  void SetUp() override {
    // A skip here leaves pid_ at -1, and TearDown then has nothing to stop.
    if (!python_with_pil()) GTEST_SKIP() << "no python3-pil";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // The child's standard output becomes the pipe, over which the script reports its port.
      dup2(out[1], 1);
      close(out[0]);
      const std::string script = std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/tests/vision/image_server.py";
      const std::string image = pictures().file("fetch.png");
      if (tls_)
        execl("/usr/bin/python3", "python3", script.c_str(), image.c_str(), cert_.c_str(), key_.c_str(), nullptr);
      else
        execl("/usr/bin/python3", "python3", script.c_str(), image.c_str(), nullptr);
      // Reached only when exec fails. _exit ends the copied process at once, without running the
      // test binary's exit handlers or going on with its tests.
      _exit(127);
    }
    // The parent must give up its own write end: if the child dies without printing, fgets then
    // sees end of file instead of waiting forever.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    // atoi returns 0 for text that isn't a number, which the check below turns into a failure.
    port_ = std::atoi(line);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // The guard is essential: kill with -1 would signal each process the user may signal. waitpid
    // collects the killed child so that no zombie is left behind.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string url(const char* path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  pid_t pid_ = -1;
  int port_ = 0;
  // Consulted in the child when it picks the server's arguments, so a derived fixture must set
  // this and both paths before calling WebFixture::SetUp.
  bool tls_ = false;
  std::string cert_, key_;
};

// The fixture over TLS with a self-signed certificate made for the test.
class TlsFixture : public WebFixture {
 protected:
  void SetUp() override {
    // Returning here skips the base SetUp, so no server is started and pid_ stays -1.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
    cert_ = dir_.file("cert.pem");
    key_ = dir_.file("key.pem");
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + key_ +
                            "' -out '" + cert_ + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    tls_ = true;
    WebFixture::SetUp();
  }
  TempDir dir_;
};

TEST_F(TlsFixture, SelfSignedCertificatesFailVerification) {
  // Loopback is allowed, so that the address check can't be what stops the request; the failure
  // has to come from the certificate.
  ScopedEnv allow("TORVEX_ALLOW_PRIVATE_IMAGE_URLS", "1");
  const std::string target = fmt::format("https://127.0.0.1:{}/img.png", port_);
  auto r = fetch_image_bytes(target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("fetch {}", target));
  // A refused connection would carry the same outer message; the word in the cause tells the two
  // apart.
  EXPECT_NE(chain(r.error()).find("certificate"), std::string::npos) << chain(r.error());
}

TEST_F(WebFixture, FetchesAndRefuses) {
  ScopedEnv allow("TORVEX_ALLOW_PRIVATE_IMAGE_URLS", "1");
  auto img = fetch_image_bytes(url("/img.png"));
  ASSERT_TRUE(img) << chain(img.error());
  EXPECT_EQ(img->pixels, read_file(pictures().file("fetch.png.rgb")));

  auto missing = fetch_image_bytes(url("/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), fmt::format("fetch {}", url("/missing")));
  // The status code is found only in the cause, since the outer message names just the URL.
  EXPECT_NE(chain(missing.error()).find("404"), std::string::npos) << chain(missing.error());

  auto big = fetch_image_bytes(url("/big"));
  ASSERT_FALSE(big);
  // This message differs from the "fetch" one above: the request itself succeeded, and the failure
  // came while the body was being read.
  EXPECT_EQ(big.error().message(), "read image body") << chain(big.error());

  auto loop = fetch_image_bytes(url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), fmt::format("fetch {}", url("/loop")));

  FetchPolicy quick;
  // A short limit of 700 ms keeps the test quick. The error must again come from the body stage,
  // so the limit still applies after the response has begun.
  quick.total_timeout_ms = 700;
  auto drip = fetch_image_bytes_with(url("/drip"), quick);
  ASSERT_FALSE(drip);
  EXPECT_EQ(drip.error().message(), "read image body") << chain(drip.error());
}

TEST_F(WebFixture, RedirectToAPinnedPrivateNameIsRefusedAtConnect) {
  // The fixture's loopback counts as public here, so that the first request
  // passes; its redirect names private.test, pinned to 10.0.0.5.
  FetchPolicy policy;
  policy.is_public = [](const IpAddress& a) { return a == IpAddress::ipv4(127, 0, 0, 1) || is_public_address(a); };
  // The pin includes the port, so it must name the server's own port, the one the redirect points
  // to.
  policy.resolve_pins = {fmt::format("private.test:{}:10.0.0.5", port_)};
  auto r = fetch_image_bytes_with(url("/to-private"), policy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("fetch {}", url("/to-private")));
  // The whole chain is compared, so the refusal has to name the redirect's host and not the
  // address first asked for.
  EXPECT_EQ(chain(r.error()), fmt::format("fetch {}: private.test:{} resolves to a private or loopback address",
                                          url("/to-private"), port_));
}

TEST_F(WebFixture, ThroughAProxyRedirectsAreNotFollowed) {
  ScopedEnv allow("TORVEX_ALLOW_PRIVATE_IMAGE_URLS", "1");
  // The fixture's server plays the proxy, so the request for images.test goes to it and the
  // made-up name needs no pin.
  ScopedEnv proxy("http_proxy", fmt::format("http://127.0.0.1:{}", port_).c_str());
  const std::string target = "http://images.test/cat.png";
  auto r = fetch_image_bytes(target);
  ASSERT_FALSE(r);
  // The redirect is reported as an error with the status and the original URL, so the user can
  // supply the final address directly.
  EXPECT_EQ(r.error().message(),
            fmt::format("image URL {} redirects (302 Found); redirects are not followed through a proxy, give the "
                        "address it redirects to",
                        target));
}

}  // namespace
}  // namespace torvex
