// The MCP client and registry against real servers started by the test: a
// scripted Python server for the edges (stdio and HTTP), a server built on
// the reference SDK (stdio and Streamable HTTP) and the SDK's reference
// "everything" server.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/built_paths.hpp"
#include "mcp/mcp_registry.hpp"
#include "support/loopback_fixture.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

// The paths below are built from this one, so it must stay above them: globals of one source file
// are initialised in the order they are written.
const std::string kSource = torvex::test::built(TORVEX_SOURCE_DIR);
const std::string kStdioScript = kSource + "/tests/mcp/scripted_stdio_server.py";
const std::string kHttpScript = kSource + "/tests/mcp/scripted_http_server.py";
const std::string kClients = kSource + "/tests/clients";

// Gives each test a directory of its own for the configuration and the start log, and an
// environment without a timeout or proxy left over from outside or from another test.
class Mcp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("torvex_mcp_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed never reached TearDown, and a reused process id would then find its
    // old start log and count too many starts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::unsetenv("TORVEX_MCP_TIMEOUT");
    // With a proxy set, requests to the loopback servers could be sent to the proxy instead.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  }
  void TearDown() override {
    ::unsetenv("TORVEX_MCP_TIMEOUT");
    fs::remove_all(dir_);
  }
  // The path is the same on each call, so a second configuration replaces the first. Tests that
  // need two start the first state before they write the next.
  std::string write_config(const std::string& text) {
    const std::string path = (dir_ / "mcp.json").string();
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned.
    std::ofstream(path) << text;
    return path;
  }
  // A configuration with one scripted stdio server named "s" in `mode`.
  std::string scripted(const std::string& mode) {
    return write_config(R"({"mcpServers": {"s": {"command": "/usr/bin/python3", "args": [")" + kStdioScript + R"(", ")" + mode +
                        R"("], "env": {"MCP_START_LOG": ")" + start_log() + R"("}}}})");
  }
  std::string start_log() const { return (dir_ / "starts.log").string(); }
  // Counts the lines of the log that the scripted server is told to write through MCP_START_LOG,
  // one for each start. A log that does not exist yet counts as 0.
  int starts() const {
    std::ifstream in(start_log());
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // An error that is not a string, such as null, comes back as empty text, so comparing with ""
  // means the server started. The status must hold a server at index i, since nothing here checks
  // it.
  static std::string server_error(const JsonValue& status, std::size_t i = 0) {
    const JsonValue& e = *(*status.find("servers")->as_array())[i].find("error");
    return e.is_string() ? *e.as_string() : std::string();
  }
  static std::vector<std::string> tool_names(const JsonValue& status, std::size_t i = 0) {
    std::vector<std::string> names;
    for (const auto& t : *(*status.find("servers")->as_array())[i].find("tools")->as_array()) {
      const JsonValue* n = t.find("name");
      // A tool without a string name keeps its place in the list as "(null)", so the tests can
      // check order and count too.
      names.push_back(n->is_string() ? *n->as_string() : "(null)");
    }
    return names;
  }
  // Looks at the first configured server only and gives -1 when no server is running in its slot.
  // It works for stdio servers alone: std::get throws for another transport. The tests call it
  // between tool calls, not during one.
  static pid_t child_pid(McpState& state) {
    std::lock_guard lock(state.list_lock);
    auto& slot = state.servers.at(0).second;
    if (!slot->server) return -1;
    return std::get<McpStdioServer>(slot->server->transport).child.pid();
  }
  fs::path dir_;
};

TEST(McpLines, ZeroDeadlineTakesOnlyQueuedLines) {
  McpLineQueue q;
  std::string line;
  // This deadline has passed by the time pop looks at it, so each pop answers from what is queued
  // and never waits.
  const auto past = std::chrono::steady_clock::now();
  EXPECT_EQ(q.pop(line, past), McpLineQueue::Pop::Timeout);
  q.push("x");
  EXPECT_EQ(q.pop(line, past), McpLineQueue::Pop::Line);
  EXPECT_EQ(line, "x");
  // Closing must not lose what was queued before it: the line comes out first, and only then does
  // pop report Closed.
  q.push("y");
  q.close();
  EXPECT_EQ(q.pop(line, past), McpLineQueue::Pop::Line);
  EXPECT_EQ(q.pop(line, past), McpLineQueue::Pop::Closed);
}

// A full queue holds the reader until a line is taken (or the receiver
// goes); a line larger than the byte bound still passes an empty queue.
TEST(McpLines, AFullQueueHoldsTheReader) {
  using namespace std::chrono_literals;
  const auto past = std::chrono::steady_clock::now();
  std::string line;
  struct Case {
    std::size_t max_lines, max_bytes;
    std::vector<std::string> fill;
    std::string held;
  };
  // The first case reaches the bound on lines, two of two. The second reaches the bound on bytes:
  // 3 are queued and 2 more would make 5, above 4, although only one of ten lines is in use.
  const Case cases[] = {{2, 100, {"a", "b"}, "c"}, {10, 4, {"abc"}, "de"}};
  for (const Case& c : cases) {
    McpLineQueue q(c.max_lines, c.max_bytes);
    for (const auto& l : c.fill) ASSERT_TRUE(q.push(l));
    std::atomic<bool> pushed{false};
    std::thread reader([&] {
      EXPECT_TRUE(q.push(c.held));
      pushed = true;
    });
    // Gives the reader time to reach push. On a slow machine it may not have got there yet, but
    // then pushed is still false and the check holds all the same.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pushed.load()) << c.held;
    ASSERT_EQ(q.pop(line, past), McpLineQueue::Pop::Line);
    EXPECT_EQ(line, c.fill[0]);
    // Joined before the queue is emptied: once push has returned, the held line is certain to be
    // queued, and the pops below, which do not wait, cannot miss it.
    reader.join();
    std::vector<std::string> rest;
    while (q.pop(line, past) == McpLineQueue::Pop::Line) rest.push_back(line);
    std::vector<std::string> want(c.fill.begin() + 1, c.fill.end());
    want.push_back(c.held);
    EXPECT_EQ(rest, want);
  }
  // Sixteen bytes against a bound of four go through because the queue is empty; holding such a
  // line would block the reader for ever, as no pop could make enough room.
  McpLineQueue small(10, 4);
  EXPECT_TRUE(small.push("longer than four"));
  std::thread stopped([&] { EXPECT_FALSE(small.push("x")); });
  // Dropping the receiver releases a held push, which then returns false. The result is the same
  // if the thread gets to push only after the drop.
  small.drop_receiver();
  stopped.join();
}

TEST_F(Mcp, NoConfigurationFileMeansNoServers) {
  McpState state((dir_ / "absent.json").string());
  const JsonValue status = start_mcp_servers(state, false);
  // A missing file is not an error: error stays null and the list of servers is empty.
  EXPECT_EQ(json_compact(status), R"({"error":null,"path":")" + state.path + R"(","servers":[]})");
}

// A FIFO in the configuration's place is refused at once, naming it, and
// never waited on.
TEST_F(Mcp, AConfigurationThatIsNoRegularFileIsRefused) {
  // Opening a FIFO to read normally blocks until someone opens it to write. Nobody does here, so
  // code that opened it that way would hang the test.
  const std::string fifo = (dir_ / "mcp.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  McpState state(fifo);
  const JsonValue status = start_mcp_servers(state, false);
  const JsonValue* error = status.find("error");
  ASSERT_TRUE(error && error->as_string()) << json_compact(status);
  EXPECT_NE(error->as_string()->find(fifo + ": not a regular file"), std::string::npos) << *error->as_string();
}

TEST_F(Mcp, StdioHandshakeToolPagesAndCalls) {
  McpState state(scripted("greeting"));
  const JsonValue status = start_mcp_servers(state, false);
  EXPECT_EQ(server_error(status), "");
  // Page one: echo and a non-object entry; page two (cursor "") is request id 3.
  EXPECT_EQ(tool_names(status), (std::vector<std::string>{"echo", "(null)", "last3"}));
  const JsonValue& echo = (*(*status.find("servers")->as_array())[0].find("tools")->as_array())[0];
  EXPECT_EQ(json_compact(echo), R"({"description":"Echoes","inputSchema":{"type":"object"},"name":"echo"})");

  auto args = json_read(R"({"x":[1,"two"]})");
  auto r = run_chat_tool_call(state, "s", "echo", *args);
  ASSERT_TRUE(r) << r.error().full();
  // The echo tool returns its arguments as JSON text inside the content string, hence the escaped
  // quotes.
  EXPECT_EQ(json_compact(*r), R"({"content":"{\"x\": [1, \"two\"]}","is_error":false})");

  // The server asks back while our request waits: ping gets {}, anything else -32601.
  r = run_chat_tool_call(state, "s", "ask_back", JsonValue::object());
  ASSERT_TRUE(r) << r.error().full();
  // The tool's content is itself a JSON text: the list of replies the server received from the
  // client while the call was open.
  auto replies = json_read(*r->find("content")->as_string());
  ASSERT_TRUE(replies);
  EXPECT_EQ(json_compact(*replies),
            R"([{"id":"p-1","jsonrpc":"2.0","result":{}},)"
            R"({"error":{"code":-32601,"message":"not supported"},"id":77,"jsonrpc":"2.0"}])");

  r = run_chat_tool_call(state, "s", "mixed", JsonValue::object());
  ASSERT_TRUE(r);
  // Parts are joined by newlines. Text is kept, an image becomes [image] and other kinds become
  // [content], so no part vanishes silently.
  EXPECT_EQ(json_compact(*r), R"({"content":"hello\n[image]\n[content]\n[content]","is_error":false})");

  // Error answers fail with their message and keep the server.
  const pid_t pid = child_pid(state);
  r = run_chat_tool_call(state, "s", "fails", JsonValue::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "tool broke");
  r = run_chat_tool_call(state, "s", "fails_plain", JsonValue::object());
  ASSERT_FALSE(r);
  // An error answer that gives no message to pass on gets this fixed text.
  EXPECT_EQ(r.error().full(), "MCP error");
  EXPECT_EQ(child_pid(state), pid);
  EXPECT_EQ(starts(), 1);

  r = run_chat_tool_call(state, "t", "echo", JsonValue::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "no MCP server t");
}

TEST_F(Mcp, TimeoutEndsTheChildAndTheNextCallStartsAfresh) {
  McpState state(scripted("normal"));
  start_mcp_servers(state, false);
  const pid_t first = child_pid(state);
  // Without a real pid here, the later check that the new child differs would pass without proving
  // anything.
  ASSERT_GT(first, 0);
  ::setenv("TORVEX_MCP_TIMEOUT", "1", 1);
  // The tool sleeps for 2 s against a limit of 1 s. The limit was set after the server had
  // started, so it has to be read anew for the call.
  auto args = json_read(R"({"seconds":2})");
  auto r = run_chat_tool_call(state, "s", "slow", *args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "no answer to tools/call in 1 s");
  // The child is dropped with the timeout, so a late answer cannot be taken for the answer to a
  // later request.
  EXPECT_EQ(child_pid(state), -1);
  ::setenv("TORVEX_MCP_TIMEOUT", "20", 1);
  // This call has to start the server again before it can run, which is why the limit was raised
  // first: the start and its handshake need not fit in 1 s.
  r = run_chat_tool_call(state, "s", "echo", JsonValue::object());
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_NE(child_pid(state), first);
  EXPECT_EQ(starts(), 2);
}

TEST_F(Mcp, StartFailures) {
  struct Case {
    std::string mode;
    std::string error;
  } cases[] = {
      {"exit_init", "the server exited during initialize"},
  };
  for (const auto& c : cases) {
    McpState state(scripted(c.mode));
    EXPECT_EQ(server_error(start_mcp_servers(state, false)), c.error);
    EXPECT_EQ(child_pid(state), -1);
  }
  McpState missing(write_config(R"({"mcpServers": {"s": {"command": "/nonexistent/mcp-server"}}})"));
  const std::string e = server_error(start_mcp_servers(missing, false));
  // Only the start of the text is compared, since the rest is the reason for the failed start.
  EXPECT_TRUE(e.starts_with("start /nonexistent/mcp-server: ")) << e;
}

TEST_F(Mcp, EndlessCursorStopsAndHugeLinesAreSkipped) {
  McpState endless(scripted("endless"));
  JsonValue status = start_mcp_servers(endless, false);
  EXPECT_EQ(server_error(status), "");
  EXPECT_TRUE(tool_names(status).empty());
  // 1000 pages of tools/list after initialize: the next request id is 1002.
  {
    std::lock_guard lock(endless.servers[0].second->lock);
    // The counter holds the last id given out: 1 for initialize, then 2 to 1001 for the thousand
    // pages. It is read under the slot's lock.
    EXPECT_EQ(endless.servers[0].second->next_id, 1001u);
  }
  McpState huge(scripted("huge_line"));
  status = start_mcp_servers(huge, false);
  EXPECT_EQ(server_error(status), "");
  // The oversized line costs nothing but itself: the handshake goes on and the usual three tools
  // arrive.
  EXPECT_EQ(tool_names(status).size(), 3u);
}

TEST_F(Mcp, ConcurrentStatusRequestsStartOnce) {
  McpState state(scripted("normal"));
  // Both requests may find the server not yet started. One has to start it while the other waits
  // for that result, so both report success and the log shows a single start.
  auto a = std::async(std::launch::async, [&] { return start_mcp_servers(state, false); });
  auto b = std::async(std::launch::async, [&] { return start_mcp_servers(state, false); });
  EXPECT_EQ(server_error(a.get()), "");
  EXPECT_EQ(server_error(b.get()), "");
  EXPECT_EQ(starts(), 1);
}

TEST_F(Mcp, ReloadDuringACallFinishesItOnTheOldSlot) {
  McpState state(scripted("normal"));
  start_mcp_servers(state, false);
  auto args = json_read(R"({"seconds":1})");
  auto call = std::async(std::launch::async, [&] { return run_chat_tool_call(state, "s", "slow", *args); });
  // The tool sleeps for 1 s, so after 200 ms the call is normally under way when the reload
  // begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const JsonValue status = start_mcp_servers(state, true);
  EXPECT_EQ(server_error(status), "");
  auto r = call.get();
  ASSERT_TRUE(r) << r.error().full();
  // The old server's answer still arrives after the reload. The is_error flag is part of that
  // answer; the call itself succeeded, so r holds a value.
  EXPECT_EQ(json_compact(*r), R"({"content":"late","is_error":true})");
  // One start for the old slot and one for the reload. The running call caused none.
  EXPECT_EQ(starts(), 2);
}

TEST_F(Mcp, LoadErrorStaysUntilReload) {
  const std::string path = write_config("{\"mcpServers\": {\"x\": {}}}");
  McpState state(path);
  JsonValue status = start_mcp_servers(state, false);
  EXPECT_EQ(*status.find("error")->as_string(), "MCP server x has neither \"command\" nor \"url\"");
  // The file is valid from here on, but a plain status request must still report the stored error;
  // only the reload below reads the file again.
  std::ofstream(path) << "{}";
  status = start_mcp_servers(state, false);
  EXPECT_TRUE(status.find("error")->is_string());
  status = start_mcp_servers(state, true);
  EXPECT_TRUE(status.find("error")->is_null());
}

class McpHttp : public Mcp {
 protected:
  void SetUp() override {
    // The base comes first: it makes the directory that write_config needs and clears the proxy
    // variables before the first request goes out.
    Mcp::SetUp();
    server_ = fixture::start_loopback_server(fixture::python(), {kHttpScript});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that did not start.
    ASSERT_GT(server_.port, 0);
  }
  std::string url(const std::string& path) const { return server_.base() + path; }
  // Asks the scripted server for its record of the POST requests it received, oldest first.
  // Fetching the record is a GET and does not add to it, so the tests can compare exact counts.
  JsonValue posts() {
    HttpGetOptions o;
    auto r = http_get(url("/log"), o);
    EXPECT_TRUE(r);
    return *json_read(std::string(r->body.begin(), r->body.end()));
  }
  McpState http_state(const std::string& path) {
    return McpState(write_config(R"({"mcpServers": {"h": {"url": ")" + url(path) + R"(", "headers": {"X-Key": "secret"}}}})"));
  }
  fixture::LoopbackServer server_;
};

TEST_F(McpHttp, SessionIdHeadersAndDocuments) {
  McpState state = http_state("/plain");
  const JsonValue status = start_mcp_servers(state, false);
  EXPECT_EQ(server_error(status), "");
  EXPECT_EQ(tool_names(status), std::vector<std::string>{"doc"});
  const JsonValue log = posts();
  // A start takes three POSTs: initialize, the initialized notification and tools/list.
  ASSERT_EQ(log.size(), 3u);
  const auto& a = *log.as_array();
  // The first request cannot carry a session id, since the server hands it out with its answer;
  // both later requests must send it back.
  EXPECT_TRUE(a[0].find("session")->is_null());
  EXPECT_EQ(*a[1].find("session")->as_string(), "abc-123");
  EXPECT_EQ(*a[2].find("session")->as_string(), "abc-123");
  EXPECT_EQ(*a[0].find("auth")->as_string(), "secret");
  EXPECT_EQ(*a[0].find("accept")->as_string(), "application/json, text/event-stream");
  EXPECT_EQ(*a[0].find("version")->as_string(), "2025-06-18");
  // A notification has no id and uses none up, so tools/list after it is request 2.
  EXPECT_EQ(*a[1].find("body")->as_string(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(*a[2].find("body")->as_string(), R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
}

TEST_F(McpHttp, EventStreamSkipsNoiseUntilTheAnswer) {
  McpState state = http_state("/sse");
  const JsonValue status = start_mcp_servers(state, false);
  EXPECT_EQ(server_error(status), "");
  // The one tool from the stream shows that other events before the answer were passed over and
  // not taken for it.
  EXPECT_EQ(tool_names(status), std::vector<std::string>{"streamed"});
}

TEST_F(McpHttp, FailuresOfCalls) {
  McpState state = http_state("/plain");
  start_mcp_servers(state, false);
  const std::string u = url("/plain");
  struct Case {
    const char* tool;
    std::string error;
  } cases[] = {
      {"missing", u + " answered HTTP 404"},
      {"accepted", "MCP answer is not JSON"},
      {"huge_doc", "MCP answer is not JSON"},
      {"huge_stream", u + ": the stream ended without an answer"},
      {"no_answer_stream", u + ": the stream ended without an answer"},
  };
  for (const auto& c : cases) {
    auto r = run_chat_tool_call(state, "h", c.tool, JsonValue::object());
    ASSERT_FALSE(r) << c.tool;
    // Compares message(), not full() as the stdio tests do.
    EXPECT_EQ(r.error().message(), c.error) << c.tool;
  }
  // None of these dropped the server; the 404 answer set a new session id.
  auto r = run_chat_tool_call(state, "h", "fine", JsonValue::object());
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r->find("content")->as_string(), "called fine");
  const JsonValue log = posts();
  EXPECT_EQ(*log.as_array()->back().find("session")->as_string(), "after-404");
  // Three POSTs for the start, five failed calls and the good one. A failed call that was sent
  // again, or a new handshake, would raise the count.
  EXPECT_EQ(log.size(), 3u + 6u);
}

TEST_F(McpHttp, FailedNotificationAndRefusedConnection) {
  McpState state = http_state("/notify_fails");
  // The notification expects no answer, yet an HTTP error on it still fails the whole start.
  EXPECT_EQ(server_error(start_mcp_servers(state, false)), url("/notify_fails") + " answered HTTP 400");
  McpState refused(write_config(R"({"mcpServers": {"h": {"url": "http://127.0.0.1:1/mcp"}}})"));
  const std::string e = server_error(start_mcp_servers(refused, false));
  // The rest of the text depends on how the system words a failed connection, so only the start is
  // fixed.
  EXPECT_TRUE(e.starts_with("POST http://127.0.0.1:1/mcp: ")) << e;
}

TEST_F(McpHttp, ZeroTimeoutIsAnImmediateDeadline) {
  ::setenv("TORVEX_MCP_TIMEOUT", "0", 1);
  McpState state = http_state("/plain");
  // Zero is taken literally, as a deadline already reached, and not as "no limit". The first POST
  // therefore fails, and the error names both the request and the limit.
  const std::string e = server_error(start_mcp_servers(state, false));
  EXPECT_TRUE(e.starts_with("POST ")) << e;
  EXPECT_NE(e.find("no answer in 0 s"), std::string::npos) << e;
}

// ---- servers from the npm packages ----

TEST_F(Mcp, ReferenceSdkServerOverStdio) {
  McpState state(write_config(R"({"mcpServers": {"sdk": {"command": "node", "args": [")" + kClients +
                              R"(/mcp_sdk_server.mjs", "stdio"]}}})"));
  const JsonValue status = start_mcp_servers(state, false);
  ASSERT_EQ(server_error(status), "");
  EXPECT_EQ(tool_names(status), (std::vector<std::string>{"add", "shout"}));
  auto r = run_chat_tool_call(state, "sdk", "add", *json_read(R"({"a":2,"b":40})"));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(json_compact(*r), R"({"content":"42","is_error":false})");
  // Here a is a string and b is absent. The server reports that inside a normal result, unlike the
  // protocol errors above, which make r itself fail.
  r = run_chat_tool_call(state, "sdk", "add", *json_read(R"({"a":"x"})"));
  ASSERT_TRUE(r) << r.error().full();  // a tool-level error is a result with isError
  EXPECT_TRUE(*r->find("is_error")->as_bool());
}

TEST_F(Mcp, ReferenceSdkServerOverStreamableHttp) {
  // The same server script as in the stdio test, started by the test itself and reached by URL;
  // the client does not own this process.
  auto server = fixture::start_loopback_server(fixture::node(), {kClients + "/mcp_sdk_server.mjs", "http"});
  ASSERT_GT(server.port, 0);
  McpState state(write_config(R"({"mcpServers": {"sdk": {"url": ")" + server.base() + R"(/mcp"}}})"));
  const JsonValue status = start_mcp_servers(state, false);
  ASSERT_EQ(server_error(status), "");
  EXPECT_EQ(tool_names(status), (std::vector<std::string>{"add", "shout"}));
  auto r = run_chat_tool_call(state, "sdk", "shout", *json_read(R"({"text":"hi"})"));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(json_compact(*r), R"({"content":"HI\n[image]","is_error":false})");
}

TEST_F(Mcp, EverythingServerOverStdio) {
  McpState state(write_config(R"({"mcpServers": {"all": {"command": "node", "args": [")" + kClients +
                              R"(/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "stdio"]}}})"));
  const JsonValue status = start_mcp_servers(state, false);
  ASSERT_EQ(server_error(status), "");
  const auto names = tool_names(status);
  // Only echo is looked for, so other tools in the package may come and go without breaking the
  // test.
  ASSERT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  auto r = run_chat_tool_call(state, "all", "echo", *json_read(R"({"message":"round trip"})"));
  ASSERT_TRUE(r) << r.error().full();
  // The tool may wrap the message in words of its own, so the check is that the message is
  // contained, not that the text is equal.
  EXPECT_NE(r->find("content")->as_string()->find("round trip"), std::string::npos);
}

}  // namespace
}  // namespace torvex
