// HTTP over the module's own socket, against loopback servers: the exact connect request
// (direct and through a proxy), the reading of the response a server writes byte for byte, the
// frames of its body, and the command posts with their rules (order, the login gate, the
// key-login pass, the keep-alive that waits, the end of a connection after a failed post).
#include "transport/socket/http_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpd/http_server.h"
#include "support/loopback_peer.h"
#include "support/test_support.h"
#include "support/transport_recorders.h"
#include "transport/frame.h"

namespace msgproxy {
namespace {

using test::CloseRecorder;
using test::FrameRecorder;
using test::LoopbackListener;
using test::LoopbackPeer;
using test::WaitUntil;

constexpr const char* kKey = "Qel:Client-0042:AccessKeySecret42:Desk7";
constexpr std::chrono::milliseconds kQuiet{150};  // how long "nothing happens" is watched

std::string Text(const std::vector<uint8_t>& frame) {
  return std::string(frame.begin(), frame.end());
}

std::string FrameBytes(const std::string& text) { return Text(TextFrame(text)); }

// One request as the module wrote it: the head (through its empty line) and the body.
struct RawRequest {
  std::string head;
  std::string body;
};

// Reads one request (head, then a body of its Content-Length) from `peer`.
bool ReadRequest(LoopbackPeer& peer, RawRequest* request) {
  std::vector<uint8_t> bytes;
  while (Text(bytes).find("\r\n\r\n") == std::string::npos) {
    if (!peer.ReadExactly(1, &bytes)) return false;
  }
  request->head = Text(bytes);
  const std::string name = "Content-Length: ";
  const size_t at = request->head.find(name);
  const size_t length =
      at == std::string::npos ? 0 : std::stoul(request->head.substr(at + name.size()));
  std::vector<uint8_t> body;
  if (length > 0 && !peer.ReadExactly(length, &body)) return false;
  request->body = Text(body);
  return true;
}

std::string ExpectedHead(const std::string& target, const std::string& host, size_t length) {
  return "POST " + target + " HTTP/1.0\r\nHost: " + host +
         "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: keep-alive\r\nProxy-Connection: keep-alive\r\nPragma: no-cache\r\n\r\n";
}

// Resolves one name to 127.0.0.1.
class OneNameResolver final : public IHostResolver {
 public:
  explicit OneNameResolver(std::string name) : name_(std::move(name)) {}
  int32_t ResolveIpv4(const std::string& host, uint32_t* address) override {
    if (host != name_) return 0;
    *address = htonl(INADDR_LOOPBACK);
    return 1;
  }

 private:
  std::string name_;
};

// The command page: records every request and answers with the status and delay set.
class CommandPage {
 public:
  CommandPage()
      : server_([this](const httpd::HttpRequest& request) {
          httpd::HttpResponse response;
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(request);
          response.status = status_;
          response.delay = delay_;
          response.body = "ok";
          return response;
        }) {}
  bool Start() { return server_.Start(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  void Answer(int status, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    delay_ = delay;
  }
  std::vector<httpd::HttpRequest> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The command texts posted so far (each body is one text frame).
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const auto& request : Requests()) {
      const std::string& body = request.body;
      texts.push_back(body.size() >= 3 && body[0] == kFrameText ? body.substr(2, body.size() - 3)
                                                                : std::string("binary:") + body);
    }
    return texts;
  }
  bool WaitCount(size_t count) {
    return WaitUntil([&] { return Requests().size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::vector<httpd::HttpRequest> requests_;  // guarded by mutex_
  int status_ = 200;                          // guarded by mutex_
  std::chrono::milliseconds delay_{0};        // guarded by mutex_
  httpd::CHttpServer server_;
};

class HttpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.ok());
    socket_ = std::make_unique<CHttpSocket>();
    socket_->SetConnectWait(std::chrono::milliseconds(2000));
  }
  void TearDown() override { socket_.reset(); }

  std::string ListenerAddress() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
  // Direct to the listener: the stream and any command go there.
  void InitDirect(FrameRecorder* frames = nullptr) {
    ASSERT_EQ(1, socket_->Init(&owner_, frames ? frames : &frames_, kKey, ListenerAddress(), {}));
  }
  // The stream through the listener as the proxy; commands straight to the command page.
  void InitThroughProxy(CommandPage* page = nullptr) {
    CommandPage& commands = page ? *page : commands_;
    ASSERT_TRUE(commands.Start());
    SystemProxySettings proxy{"http://127.0.0.1:" + std::to_string(listener_.port()), ""};
    ASSERT_EQ(1, socket_->Init(&owner_, &frames_, kKey, commands.Address(), proxy));
  }
  // Connects, accepts, sends the plain login and reads its request.
  std::unique_ptr<LoopbackPeer> ConnectAndLogin(RawRequest* request = nullptr) {
    if (!socket_->Connect()) return nullptr;
    auto peer = listener_.Accept();
    if (!peer) return nullptr;
    RawRequest login;
    if (!socket_->SendLogin(kKey) || !ReadRequest(*peer, &login)) return nullptr;
    if (request != nullptr) *request = login;
    return peer;
  }
  // Through the proxy, connected, answered with the result line and logged in; the peer of
  // the stream (null when any of it failed).
  std::unique_ptr<LoopbackPeer> LoggedInThroughProxy(CommandPage* page = nullptr) {
    InitThroughProxy(page);
    if (HasFatalFailure()) return nullptr;
    auto peer = ConnectAndLogin();
    if (!peer || !Answer(*peer)) return nullptr;
    socket_->SetLoggedIn(1);
    return peer;
  }
  // The response head, the result line with `cid`, and the module's login confirmed.
  bool Answer(LoopbackPeer& peer, const std::string& cid = "Cmd;7") {
    if (!peer.Write("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n<Result>" + cid +
                    "</Result>\r\n")) {
      return false;
    }
    return WaitUntil([&] { return socket_->command_cid() == cid; });
  }

  test::LogCapture log_;
  FrameRecorder frames_;
  CloseRecorder owner_;
  LoopbackListener listener_;
  CommandPage commands_;
  std::unique_ptr<CHttpSocket> socket_;
};

// ---- Init and the connect request ----

TEST_F(HttpSocketTest, DirectConnectRequestIsExactlyThePostWithOneFrame) {
  InitDirect();
  EXPECT_EQ("/hpsvrmsg/conn.aspx?CID=Client;0042", socket_->request_target());
  EXPECT_EQ("Client;0042", socket_->connect_cid());
  RawRequest request;
  auto peer = ConnectAndLogin(&request);
  ASSERT_TRUE(peer);
  const std::string frame = FrameBytes(std::string("C1{") + kKey + "}");
  // The host keeps its port: it is also the host of every command post.
  EXPECT_EQ(ExpectedHead("/hpsvrmsg/conn.aspx?CID=Client;0042", ListenerAddress(), frame.size()),
            request.head);
  EXPECT_EQ(frame, request.body);
}

TEST_F(HttpSocketTest, KeyLoginGoesInTheConnectRequestToo) {
  InitDirect();
  ASSERT_EQ(1, socket_->Connect());
  auto peer = listener_.Accept();
  ASSERT_TRUE(peer);
  ASSERT_EQ(1, socket_->SendLoginNew("100;Tag;UID;key"));
  RawRequest request;
  ASSERT_TRUE(ReadRequest(*peer, &request));
  EXPECT_EQ(FrameBytes("CL{100;Tag;UID;key}"), request.body);
  EXPECT_EQ(0, socket_->SendLogin(std::string(1019, 'k'))) << "a text over 1021 bytes";
  EXPECT_EQ(1, socket_->IsConnected()) << "a refused text leaves the connection up";
}

TEST_F(HttpSocketTest, ThroughAProxyNamedWithAPortTheRequestLineHoldsTheAbsoluteUrl) {
  OneNameResolver resolver("proxy.test");
  socket_->SetResolver(&resolver);
  // Without a scheme the proxy text is read as https://, and it is lower-cased.
  SystemProxySettings proxy{"Proxy.Test:" + std::to_string(listener_.port()), ""};
  ASSERT_EQ(1, socket_->Init(&owner_, &frames_, kKey, "Push.Example:8080", proxy));
  EXPECT_EQ("proxy.test", socket_->host());
  EXPECT_EQ(listener_.port(), socket_->port());
  RawRequest request;
  auto peer = ConnectAndLogin(&request);
  ASSERT_TRUE(peer);
  const std::string frame = FrameBytes(std::string("C1{") + kKey + "}");
  EXPECT_EQ(ExpectedHead("http://Push.Example:8080/hpsvrmsg/conn.aspx?CID=Client;0042",
                         "Push.Example:8080", frame.size()),
            request.head);
}

TEST_F(HttpSocketTest, InitChoosesTheHostAndPortToConnectTo) {
  const struct {
    const char* name;
    const char* key;
    const char* address;
    SystemProxySettings proxy;
    int32_t result;
    const char* host;
    int32_t port;
    const char* target;
  } cases[] = {
      {"direct, no port",
       kKey,
       "push.example",
       {},
       1,
       "push.example",
       80,
       "/hpsvrmsg/conn.aspx?CID=Client;0042"},
      {"direct, a port",
       kKey,
       "10.1.2.3:8000",
       {},
       1,
       "10.1.2.3",
       8000,
       "/hpsvrmsg/conn.aspx?CID=Client;0042"},
      {"a proxy with a scheme and a port",
       kKey,
       "push.example",
       {"http://p.example:3128", ""},
       1,
       "p.example",
       3128,
       "http://push.example/hpsvrmsg/conn.aspx?CID=Client;0042"},
      {"a proxy without a scheme or port means 443",
       kKey,
       "push.example",
       {"p.example", ""},
       1,
       "p.example",
       443,
       "http://push.example/hpsvrmsg/conn.aspx?CID=Client;0042"},
      {"an HTTP proxy without a port means 80",
       kKey,
       "push.example",
       {"HTTP://P.Example", ""},
       1,
       "p.example",
       80,
       "http://push.example/hpsvrmsg/conn.aspx?CID=Client;0042"},
      {"no_proxy names the host",
       kKey,
       "push.example:81",
       {"http://p:1", "push.example"},
       1,
       "push.example",
       81,
       "/hpsvrmsg/conn.aspx?CID=Client;0042"},
      {"a CID that could change the URL is encoded",
       "a:x&y=1#z:c:d",
       "h",
       {},
       1,
       "h",
       80,
       "/hpsvrmsg/conn.aspx?CID=x%26y%3D1%23z"},
      {"an access key of three fields", "a:b:c", "push.example", {}, 0, "", 0, ""},
      {"an empty address", kKey, "", {}, 0, "", 0, ""},
      {"a port out of range", kKey, "push.example:70000", {}, 0, "", 0, ""},
      {"a proxy that cannot be read", kKey, "push.example", {"http:///x", ""}, 0, "", 0, ""},
      // Credentials in the proxy text are not sent; the socket goes to the host after them.
      {"a proxy with a user and a password",
       kKey,
       "push.example",
       {"http://User:PasswordSecret@p.example:3128/", ""},
       1,
       "p.example",
       3128,
       "http://push.example/hpsvrmsg/conn.aspx?CID=Client;0042"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CHttpSocket socket;
    ASSERT_EQ(c.result, socket.Init(&owner_, &frames_, c.key, c.address, c.proxy));
    if (c.result == 0) continue;
    EXPECT_EQ(c.host, socket.host());
    EXPECT_EQ(c.port, socket.port());
    EXPECT_EQ(c.target, socket.request_target());
    EXPECT_EQ(c.address, socket.host_header());
  }
  EXPECT_TRUE(log_.Contains("Http Socket Init Fail: the access key does not have four fields"));
  EXPECT_TRUE(log_.Contains("Http Socket Init Fail: the proxy setting cannot be read"));
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(std::string::npos, line.find("PasswordSecret")) << line;
  }
}

// ---- reading the response ----

// Bytes the server writes, one write after the other (each is delivered before the next).
struct ResponseCase {
  const char* name;
  std::vector<std::string> writes;
  std::vector<std::string> frames;  // the texts handed over
  bool ended;                       // the connection has ended
  const char* cid;
};

TEST_F(HttpSocketTest, TheResponseAsTheServerWritesIt) {
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  const std::string result = "<Result>Cmd;1</Result>\r\n";
  const std::string d1 = FrameBytes("D100key");
  const std::string d2 = FrameBytes("D2101500");
  std::string bytewise = head + result + d1 + d2;
  std::vector<std::string> bytes;
  for (char c : bytewise) bytes.emplace_back(1, c);
  const ResponseCase cases[] = {
      {"head, result line and two frames in one write",
       {head + result + d1 + d2},
       {"D100key", "D2101500"},
       false,
       "Cmd;1"},
      {"every byte on its own", bytes, {"D100key", "D2101500"}, false, "Cmd;1"},
      {"the head alone, then the body", {head, result + d1}, {"D100key"}, false, "Cmd;1"},
      {"a 100 response first",
       {"HTTP/1.1 100 Continue\r\n\r\n", head + result + d1},
       {"D100key"},
       false,
       "Cmd;1"},
      {"a 404 ends the connection",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!"},
       {},
       true,
       ""},
      {"a 500 ends the connection",
       {"HTTP/1.0 500 Internal Server Error\r\n\r\n" + d1},
       {},
       true,
       ""},
      {"a malformed result line keeps the CID, and frames still come",
       {head + "<Result>Cmd\r\n" + d1},
       {"D100key"},
       false,
       ""},
      {"garbage and an oversize frame between frames",
       {head + result + "garbage" + FrameBytes(std::string(1100, 'X')) + d1},
       {"D100key"},
       false,
       "Cmd;1"},
      // 1100 bytes without a frame end are dropped; the frame after them still comes.
      {"a stream that never ends a frame is bounded",
       {head + result + "\x02" + std::string(1099, 'Y'), d2},
       {"D2101500"},
       false,
       "Cmd;1"},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    socket_ = std::make_unique<CHttpSocket>();
    FrameRecorder frames;
    owner_.closes = 0;
    InitDirect(&frames);
    auto peer = ConnectAndLogin();
    ASSERT_TRUE(peer);
    for (const std::string& write : c.writes) ASSERT_TRUE(peer->Write(write));
    if (c.ended) {
      EXPECT_TRUE(WaitUntil([&] { return socket_->IsConnected() == 0; }));
      EXPECT_EQ(0, owner_.closes.load()) << "a refused response tells the owner nothing";
      EXPECT_TRUE(log_.Contains("Http Socket Connect Refused, Status="));
    } else {
      EXPECT_TRUE(frames.WaitCount(c.frames.size()));
      EXPECT_EQ(1, socket_->IsConnected());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing more comes
    EXPECT_EQ(c.frames, frames.Texts());
    EXPECT_EQ(c.cid, socket_->command_cid());
    socket_.reset();  // before `frames` goes
  }
}

TEST_F(HttpSocketTest, AHeadIsReadOnlyWhenItsFirstBodyByteArrives) {
  InitDirect();
  auto peer = ConnectAndLogin();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Write("HTTP/1.0 404 Not Found\r\n\r\n"));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(1, socket_->IsConnected()) << "the head has not been read yet";
  ASSERT_TRUE(peer->Write("x"));
  EXPECT_TRUE(WaitUntil([&] { return socket_->IsConnected() == 0; }));
}

TEST_F(HttpSocketTest, TheEndOfTheStreamEndsTheConnectionAndTellsTheOwnerOnce) {
  InitDirect();
  auto peer = ConnectAndLogin();
  ASSERT_TRUE(peer);
  socket_->SetLoggedIn(1);
  ASSERT_TRUE(Answer(*peer));
  peer->Close();
  EXPECT_TRUE(WaitUntil([&] { return owner_.closes.load() == 1; }));
  EXPECT_EQ(0, socket_->IsConnected());
  EXPECT_EQ(0, socket_->IsLoggedIn());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(1, owner_.closes.load());
  // The owner's own close is not reported to it.
  auto again = ConnectAndLogin();
  ASSERT_TRUE(again);
  socket_->Close();
  EXPECT_TRUE(again->WaitClosed());
  EXPECT_EQ(1, owner_.closes.load());
}

TEST_F(HttpSocketTest, ABinaryLengthThatCanNeverFitEndsTheConnectionAtOnce) {
  InitDirect();
  auto peer = ConnectAndLogin();
  ASSERT_TRUE(peer);
  socket_->SetLoggedIn(1);
  ASSERT_TRUE(Answer(*peer));
  ASSERT_TRUE(peer->Write(FrameBytes("D100key") + std::string("\x04\xff\xff\xff\x7f", 5) +
                          std::string(100, 'x') + FrameBytes("D2101500")));
  EXPECT_TRUE(WaitUntil([&] { return owner_.closes.load() == 1; }));
  EXPECT_EQ(0, socket_->IsConnected());
  EXPECT_EQ(std::vector<std::string>{"D100key"}, frames_.Texts());  // the frame before it
  EXPECT_TRUE(log_.Contains("Http Socket Frame Error: a binary frame of L=2147483647 cannot "
                            "fit the 65536-byte receive buffer, connection ended"));
}

TEST_F(HttpSocketTest, NothingIsReadWhileTheFramesHaveNoRoom) {
  InitDirect();
  auto peer = ConnectAndLogin();
  ASSERT_TRUE(peer);
  socket_->SetLoggedIn(1);
  ASSERT_TRUE(Answer(*peer));
  ASSERT_TRUE(peer->Write(FrameBytes("D2101500")));
  ASSERT_TRUE(frames_.WaitCount(1));
  frames_.SetRoom(false);
  ASSERT_TRUE(peer->Write(FrameBytes("D2101501")));
  ASSERT_TRUE(frames_.WaitCount(2));  // the scan that found no room still hands its frames on
  ASSERT_TRUE(peer->Write(FrameBytes("D2101502")));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(2u, frames_.Count());  // left in the socket
  EXPECT_EQ(1, socket_->IsConnected());
  frames_.SetRoom(true);
  ASSERT_TRUE(frames_.WaitCount(3));
  EXPECT_EQ("D2101502", frames_.Texts().back());
}

TEST_F(HttpSocketTest, ANewConnectionReadsItsOwnResponseFromTheStart) {
  InitDirect();
  auto peer = ConnectAndLogin();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(Answer(*peer, "Cmd;1"));
  ASSERT_TRUE(peer->Write(std::string("\x02\x10 half a frame")));
  auto next = ConnectAndLogin();  // the old connection's half frame must not lead the new one
  ASSERT_TRUE(next);
  ASSERT_TRUE(
      next->Write("HTTP/1.0 200 OK\r\n\r\n<Result>Cmd;2</Result>\r\n" + FrameBytes("D2101500")));
  EXPECT_TRUE(frames_.WaitCount(1));
  EXPECT_EQ((std::vector<std::string>{"D2101500"}), frames_.Texts());
  EXPECT_EQ("Cmd;2", socket_->command_cid());
}

// ---- command posts ----

TEST_F(HttpSocketTest, CommandsArePostedInOrderToTheCommandPageOfTheResultCid) {
  InitThroughProxy();
  auto peer = ConnectAndLogin();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(Answer(*peer, "Cmd;0042&x"));
  socket_->SetLoggedIn(1);
  EXPECT_EQ(1, socket_->SendAlive(kKey));  // first, while nothing waits
  EXPECT_EQ(1, socket_->SendTag("Tag"));
  EXPECT_EQ(1, socket_->SendRef("+ID1|K1"));
  EXPECT_EQ(1, socket_->SendRef2("+ID1|K2"));
  ASSERT_EQ(1, socket_->SendOrder("MsgID=ID1;Token=7;API=Q;BinLen=2;Timeout=5\r\n",
                                  reinterpret_cast<const uint8_t*>("ab"), 2));
  EXPECT_EQ(1, socket_->SendLogout(kKey));
  ASSERT_TRUE(commands_.WaitCount(6));
  const std::vector<httpd::HttpRequest> requests = commands_.Requests();
  for (const auto& request : requests) {
    EXPECT_EQ("POST", request.method);
    // The server's CID, encoded where it could change the URL.
    EXPECT_EQ("/hpsvrmsg/cmd.aspx?CID=Cmd;0042%26x", request.target);
    EXPECT_EQ(commands_.Address(), request.Header("Host"));
  }
  EXPECT_EQ(
      (std::vector<std::string>{
          std::string("C2{") + kKey + "}", "C5{Tag}", "C4{+ID1|K1}", "C7{+ID1|K2}",
          "binary:" + Text(BinaryFrame("MsgID=ID1;Token=7;API=Q;BinLen=2;Timeout=5\r\n", "ab")),
          std::string("C3{") + kKey + "}"}),
      commands_.Texts());
  EXPECT_EQ(0, socket_->SendRef(std::string(1018, 'r'))) << "a text over 1021 bytes";
  EXPECT_EQ(0, socket_->SendOrder("H\r\n", nullptr, 5)) << "data missing";
}

TEST_F(HttpSocketTest, CommandsBeforeTheLoginAreDroppedButTheKeyLoginLetsOneThrough) {
  InitThroughProxy();
  ASSERT_EQ(1, socket_->Connect());
  auto peer = listener_.Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(1, socket_->SendRef("+ID1|K1"));  // not logged in: dropped, not delayed
  ASSERT_EQ(1, socket_->SendLoginNew("101;Tag;UID;key;enc;hash;time;tag2"));
  RawRequest request;
  ASSERT_TRUE(ReadRequest(*peer, &request));
  ASSERT_TRUE(Answer(*peer, "Cmd;1"));
  EXPECT_EQ(1, socket_->SendChallengeReply("101;time;enc;hash"));  // the pass
  EXPECT_EQ(1, socket_->SendRef("+ID1|K2"));                       // the pass is used up
  ASSERT_TRUE(commands_.WaitCount(1));
  std::this_thread::sleep_for(kQuiet);
  socket_->SetLoggedIn(1);
  EXPECT_EQ(1, socket_->SendRef("+ID1|K3"));
  ASSERT_TRUE(commands_.WaitCount(2));
  EXPECT_EQ((std::vector<std::string>{"CR{101;time;enc;hash}", "C4{+ID1|K3}"}), commands_.Texts());
}

TEST_F(HttpSocketTest, OnceLoggedInAKeyLoginIsACommandAndTheStreamIsLeftAlone) {
  auto peer = LoggedInThroughProxy();
  ASSERT_TRUE(peer);
  EXPECT_EQ(1, socket_->SendLoginNew("101;Tag;UID2;key;enc;hash;time;tag2"));
  ASSERT_TRUE(commands_.WaitCount(1));
  EXPECT_EQ((std::vector<std::string>{"CL{101;Tag;UID2;key;enc;hash;time;tag2}"}),
            commands_.Texts());
  // Nothing more went out on the stream, which still delivers.
  std::vector<uint8_t> more;
  EXPECT_FALSE(peer->ReadExactly(1, &more, kQuiet));
  ASSERT_TRUE(peer->Write(FrameBytes("SR101;t;6")));
  EXPECT_TRUE(frames_.WaitCount(1));
}

TEST_F(HttpSocketTest, AKeepAliveWhileACommandWaitsQueuesNothing) {
  auto peer = LoggedInThroughProxy();
  ASSERT_TRUE(peer);
  commands_.Answer(200, std::chrono::milliseconds(300));
  ASSERT_EQ(1, socket_->SendRef("+ID1|K1"));  // posted, answered late
  ASSERT_TRUE(commands_.WaitCount(1));
  ASSERT_EQ(1, socket_->SendRef("+ID1|K2"));  // waits behind it
  EXPECT_EQ(1, socket_->QueuedCommands());
  EXPECT_EQ(1, socket_->SendAlive(kKey));
  EXPECT_EQ(1, socket_->QueuedCommands());
  commands_.Answer(200);
  ASSERT_TRUE(commands_.WaitCount(2));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ((std::vector<std::string>{"C4{+ID1|K1}", "C4{+ID1|K2}"}), commands_.Texts());
  EXPECT_EQ(1, socket_->SendAlive(kKey));  // nothing waits now: it goes
  ASSERT_TRUE(commands_.WaitCount(3));
}

TEST_F(HttpSocketTest, AFailedPostEndsTheConnectionAndTellsTheOwnerOnce) {
  const struct {
    const char* name;
    int status;
  } cases[] = {{"a 500 answer", 500}, {"a 404 answer", 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    socket_ = std::make_unique<CHttpSocket>();
    owner_.closes = 0;
    CommandPage page;
    auto peer = LoggedInThroughProxy(&page);
    ASSERT_TRUE(peer);
    page.Answer(c.status);
    ASSERT_EQ(1, socket_->SendRef("+ID1|K1"));
    EXPECT_TRUE(WaitUntil([&] { return owner_.closes.load() == 1; }));
    EXPECT_EQ(0, socket_->IsConnected());
    EXPECT_EQ(0, socket_->IsLoggedIn());
    EXPECT_TRUE(peer->WaitClosed()) << "the stream is closed too";
    EXPECT_TRUE(log_.Contains("Http Socket Command Post Fail "));
    socket_.reset();
  }
}

TEST_F(HttpSocketTest, CommandsOfAnEarlierConnectionAreNotPosted) {
  auto peer = LoggedInThroughProxy();
  ASSERT_TRUE(peer);
  commands_.Answer(200, std::chrono::milliseconds(300));
  ASSERT_EQ(1, socket_->SendRef("+ID1|K1"));
  ASSERT_TRUE(commands_.WaitCount(1));
  ASSERT_EQ(1, socket_->SendRef("+ID1|K2"));  // queued for this connection
  auto next = ConnectAndLogin();
  ASSERT_TRUE(next);
  ASSERT_TRUE(Answer(*next, "Cmd;8"));
  socket_->SetLoggedIn(1);
  commands_.Answer(200);
  ASSERT_EQ(1, socket_->SendRef("+ID1|K3"));
  ASSERT_TRUE(commands_.WaitCount(2));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ((std::vector<std::string>{"C4{+ID1|K1}", "C4{+ID1|K3}"}), commands_.Texts());
  EXPECT_EQ("/hpsvrmsg/cmd.aspx?CID=Cmd;8", commands_.Requests().back().target);
}

TEST_F(HttpSocketTest, TheEndLetsTheLogoutGoOutBeforeTheStreamCloses) {
  auto peer = LoggedInThroughProxy();
  ASSERT_TRUE(peer);
  ASSERT_EQ(1, socket_->SendLogout(kKey));
  socket_.reset();
  EXPECT_EQ((std::vector<std::string>{std::string("C3{") + kKey + "}"}), commands_.Texts());
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_EQ(0, owner_.closes.load());
}

}  // namespace
}  // namespace msgproxy
