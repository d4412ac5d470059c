/*
 * Wires a CProxy to a manual clock, a recording sink and a loopback listener, and plays the
 * server's side of the push connection. Tests move the clock and call OnTimer themselves, so timer
 * work happens at points they choose. Connect registers an id and returns its worker;
 * TickAndAccept ticks that worker and takes the connection it opened, and LoginPlain goes on from
 * there to a ready session. TearDown ends the proxy and then searches the captured log for
 * secrets.
 */
#include "support/worker_fixture.h"

#include <cctype>

#include "support/test_support.h"

namespace msgproxy::test {

void WorkerFixture::SetUp() {
  ASSERT_TRUE(listener_.ok());
  if (log_dir_.empty()) log_dir_ = log_temp_.path();  // a fixture may choose its own first
  proxy_ = std::make_unique<CProxy>();
  proxy_->SetClock(&clock_);
  worker_options_ = TestWorkerOptions();
  proxy_->SetWorkerOptions(worker_options_);
  ASSERT_EQ(1, proxy_->Init(log_dir_));
  proxy_->SetClientTag("TagOne");
  proxy_->SetClientTag2("TagTwo");
  proxy_->AddNotify(&sink_);
}

WorkerOptions WorkerFixture::TestWorkerOptions() {
  WorkerOptions options;
  options.run_timer = false;
  options.run_channel_poll = false;  // tests poll a pull channel themselves
  options.connect_wait_ms = 2000;
  options.load_settings = [](SharedSettings* settings, std::string*) {
    settings->pass_phrase = kTestPassPhrase;
    settings->server_prefix = kTestServerPrefix;
    settings->client_prefix = kTestClientPrefix;
    return true;
  };
  // Every variable looks unset, so proxy settings of the machine that runs the tests cannot divert
  // their connections.
  options.getenv = [](const char*) -> const char* { return nullptr; };
  return options;
}

void WorkerFixture::TearDown() {
  proxy_->Fini();
  proxy_.reset();
  // Whatever a test did, no secret reached the log: the access key, trade keys, credentials,
  // the challenge phrase and the shared settings (compared without regard to case).
  const char* secrets[] = {kTestAccessKey,    "AccessKeySecret",       "TradeKeySecret",
                           "PasswordSecret",  "ChallengePhraseSecret", kTestPassPhrase,
                           kTestServerPrefix, kTestClientPrefix};
  // Read only after the proxy is gone, so that lines logged during its shutdown are searched too.
  // Lines and secrets are copied because both are lowered in place.
  for (std::string line : log_.Lines()) {
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string secret : secrets) {
      for (char& c : secret) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(std::string::npos, line.find(secret)) << "secret in the log: " << line;
    }
  }
}

void WorkerFixture::AddRecord(const std::string& id, int32_t push_port) {
  proxy_->AddConnectInfo(kTestAccessKey, id, "127.0.0.1", pull_address_,
                         push_port ? push_port : listener_.port());
}

CMsgWorker* WorkerFixture::Connect(const std::string& id, int32_t mode, int32_t push_port) {
  AddRecord(id, push_port);
  if (!proxy_->MsgConnect(id, mode)) return nullptr;
  return proxy_->FindWorkerForTest(id);
}

std::unique_ptr<FramePeer> WorkerFixture::TickAndAccept(CMsgWorker* worker) {
  worker->OnTimer();
  // A connection opened during the tick waits in the listener's backlog until it is accepted here,
  // so one thread can play both sides.
  auto peer = listener_.Accept(std::chrono::milliseconds(2000));
  if (!peer) return nullptr;
  return std::make_unique<FramePeer>(std::move(peer));
}

bool WorkerFixture::ConnectsAgainAfterOneSecond(CMsgWorker* worker) {
  Advance(1);
  auto again = TickAndAccept(worker);
  // The new peer lives only in this function, so the connection is dropped again on return.
  return again && again->WaitFor("C1{");
}

std::unique_ptr<FramePeer> WorkerFixture::LoginPlain(CMsgWorker* worker) {
  auto peer = TickAndAccept(worker);
  if (!peer) return nullptr;
  if (!peer->WaitFor("C1{")) return nullptr;
  peer->SendText(std::string("D100") + kTestAccessKey);
  // The answer takes effect some time after SendText returns, hence the wait. Without it a test
  // could act on a session that is not ready yet.
  if (!WaitUntil([&] { return worker->IsReady() == 1; })) return nullptr;
  return peer;
}

bool WorkerFixture::Barrier(FramePeer& peer) {
  // Frames are handled in order: once the alive frame's log line is written, everything sent
  // before it has been handled.
  const size_t before = log_.Count("Receiving alive frame");
  // The count above has to be taken before this send: the log line may be written before SendText
  // returns, and a later count would already include it and wait for one more.
  if (!peer.SendText("D2235959")) return false;
  return WaitUntil([&] { return log_.Count("Receiving alive frame") > before; });
}

void WorkerFixture::TickSeconds(CMsgWorker* worker, int ticks) {
  for (int i = 0; i < ticks; ++i) {
    Advance(1);
    worker->OnTimer();
  }
}

}  // namespace msgproxy::test
