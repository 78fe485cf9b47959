// The HTTPS fixture of the hub and update tests: a test certificate
// authority and server certificate (IP 127.0.0.1, DNS localhost) made with
// the openssl command, a second authority that must not be trusted, and the
// fixture server on a loopback port serving files from a data folder.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/built_paths.hpp"
#include "json/json.hpp"
#include "outside/endpoints.hpp"
#include "support/loopback_fixture.hpp"

namespace torvex::fixture {

struct TestAuthority {
  std::filesystem::path dir;
  std::string ca, other_ca, cert, key;
};

inline TestAuthority make_test_authority(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  const std::string quiet = " >/dev/null 2>&1";
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  const std::string script =
      "cd '" + d + "' && openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=TorvexTestCA" + quiet +
      " && openssl req -x509" + key + " -keyout other.key -out other.pem -days 2 -subj /CN=OtherCA" + quiet +
      " && openssl req" + key + " -keyout srv.key -out srv.csr -subj /CN=127.0.0.1" + quiet +
      " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile san.ext" +
      quiet;
  if (std::system(script.c_str()) != 0) return {};
  return {dir, d + "/ca.pem", d + "/other.pem", d + "/srv.pem", d + "/srv.key"};
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline LoopbackServer start_https_fixture(const TestAuthority& ca, const std::filesystem::path& data) {
  return start_loopback_server(python(),
                               {std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/tests/outside/https_fixture.py", ca.cert, ca.key, data.string()});
}

inline OutsideEndpoints endpoints_for(const LoopbackServer& s, const TestAuthority& ca) {
  const std::string base = "https://127.0.0.1:" + std::to_string(s.port);
  return {base, base, base + "/releases", ca.ca};
}

}  // namespace torvex::fixture
