// The request reader's cases: raw request bytes and what the reader makes of
// them. Shared by the reader tests and the seed writer of the fuzz target.
#pragma once

#include <string>
#include <vector>

namespace torvex::cases {

struct RequestCase {
  std::string name;
  std::string bytes;
  std::string error;  // empty: the request is read
  // What a read request holds (only checked when `error` is empty).
  std::string method = "POST";
  std::string path = "/v1/chat/completions";
  std::string body;
  std::string authorization;
  bool json_body = false;
  bool proxied = false;
};

inline std::string head(const std::string& lines) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n" + lines + "\r\n";
}

inline std::vector<RequestCase> request_cases() {
  std::vector<RequestCase> t;
  auto ok = [&](std::string name, std::string bytes) -> RequestCase& {
    RequestCase c;
    c.name = std::move(name);
    c.bytes = std::move(bytes);
    t.push_back(std::move(c));
    return t.back();
  };
  auto bad = [&](std::string name, std::string bytes, std::string error) {
    ok(std::move(name), std::move(bytes)).error = std::move(error);
  };

  bad("empty", "", "empty request");
  bad("blank request line", "\r\n\r\n", "empty request");
  bad("one word", "GET\r\nHost: localhost\r\n\r\n", "no path");
  {
    auto& c = ok("two words", "GET /v1/models\r\nHost: localhost\r\n\r\n");
    c.method = "GET";
    c.path = "/v1/models";
  }
  {
    auto& c = ok("query kept, case kept", "get /health?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    c.method = "get";
    c.path = "/health?x=1";
  }
  bad("head over the limit", head("X-Pad: " + std::string(70'000, 'a') + "\r\n"), "headers cut off or too long");
  bad("head without the empty line", "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n",
      "headers cut off or too long");
  bad("head line not UTF-8", head("X-Name: \xff\xfe\r\n"), "stream did not contain valid UTF-8");
  ok("Content-Length +5", head("Content-Length: +5\r\n") + "hello").body = "hello";
  bad("Content-Length -5", head("Content-Length: -5\r\n") + "hello", "bad Content-Length");
  bad("Content-Length empty", head("Content-Length:\r\n"), "bad Content-Length");
  ok("Content-Length repeated with its value", head("Content-Length: 5\r\ncontent-length: +5\r\n") + "hello").body =
      "hello";
  bad("two different Content-Length values", head("Content-Length: 3\r\nContent-Length: 0\r\n") + "abc",
      "two different Content-Length values");
  bad("Content-Length beyond 64 bits", head("Content-Length: 18446744073709551616\r\n"), "bad Content-Length");
  ok("Content-Length at the limit", head("Content-Length: 8388608\r\n") + std::string(8'388'608, 'b')).body =
      std::string(8'388'608, 'b');
  bad("Content-Length over the limit, no body sent", head("Content-Length: 8388609\r\n"), "body too large");
  bad("body cut off", head("Content-Length: 10\r\n") + "hello", "body cut off");
  ok("chunk extension", head("Transfer-Encoding: chunked\r\n") + "5;name=value\r\nhello\r\n0\r\n\r\n").body = "hello";
  ok("chunks and trailer", head("Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n+A\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n")
      .body = "abc0123456789";
  bad("chunk size zz", head("Transfer-Encoding: chunked\r\n") + "zz\r\nhello\r\n0\r\n\r\n", "bad chunk size");
  bad("empty chunk size", head("Transfer-Encoding: chunked\r\n") + "\r\nhello\r\n0\r\n\r\n", "bad chunk size");
  bad("bad chunk end", head("Transfer-Encoding: chunked\r\n") + "5\r\nhelloX\r\n0\r\n\r\n", "bad chunk end");
  bad("cut inside a chunk", head("Transfer-Encoding: chunked\r\n") + "5\r\nhel", "chunked body cut off");
  bad("cut before a size line", head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n", "chunked body cut off");
  ok("final empty line missing", head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n").body = "hello";
  bad("chunk over the body limit", head("Transfer-Encoding: chunked\r\n") + "800001\r\n", "body too large");
  ok("gzip, Chunked", head("Transfer-Encoding: gzip, Chunked\r\nContent-Length: 99\r\n") + "2\r\nhi\r\n0\r\n\r\n").body =
      "hi";
  ok("x-api-key then Authorization", head("x-api-key: key-from-header-1\r\nAuthorization: Bearer key-from-auth-22\r\n"))
      .authorization = "Bearer key-from-auth-22";
  ok("Authorization then x-api-key", head("Authorization: Bearer key-from-auth-22\r\nX-API-Key: key-from-header-1\r\n"))
      .authorization = "Bearer key-from-auth-22";
  ok("x-api-key alone", head("X-Api-Key:   key-from-header-1  \r\n")).authorization = "Bearer key-from-header-1";
  ok("json with charset", head("Content-Type: application/json; charset=utf-8\r\n")).json_body = true;
  ok("json in capitals", head("Content-Type: APPLICATION/JSON\r\n")).json_body = false;
  ok("json then text", head("Content-Type: application/json\r\nContent-Type: text/plain\r\n")).json_body = false;
  ok("X-Forwarded-Proto", head("X-Forwarded-Proto: https\r\n")).proxied = true;
  ok("X-Real-IP", head("x-real-ip: 10.0.0.1\r\n")).proxied = true;
  ok("lines without a name are skipped", head(":odd\r\nno colon here\r\n")).body = "";
  // Control characters in a header line (a bare CR could split an answer that
  // repeats the value); a tab is white space.
  bad("bare CR in a header", head("Access-Control-Request-Headers: x-a\rX-Injected: 1\r\n"),
      "a control character in a header");
  bad("NUL in a header", head(std::string("X-Name: a\0b\r\n", 14)), "a control character in a header");
  bad("DEL in a header", head("X-Name: a\x7f\r\n"), "a control character in a header");
  ok("tab inside a value", head("X-Name: a\tb\r\n")).body = "";
  return t;
}

}  // namespace torvex::cases
