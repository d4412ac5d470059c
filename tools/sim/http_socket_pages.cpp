/*
 * Carries simulator sessions over two HTTP pages. The connect page opens an engine session whose
 * output goes into a streamed response, and the command page feeds later request bodies into that
 * same session. The two are tied by a command CID, sent as the stream's first line and looked up
 * through by_command_cid_ to reach sessions_. When a stream closes, a task posted to io_ closes
 * the session and removes it from both maps.
 */
#include "tools/sim/http_socket_pages.h"

#include <boost/asio/post.hpp>
#include <cstdio>
#include <vector>

#include "transport/http/connect_cid.h"
#include "transport/frame.h"

namespace msgproxy::sim {

namespace {

constexpr const char* kOkHead =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-cache\r\n\r\n";
constexpr const char* kContinueHead = "HTTP/1.1 100 Continue\r\n\r\n";

HttpAnswer Refuse(int status, const std::string& why) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = why;
  return answer;
}

// Hands each frame of a scan to the engine's session.
class SessionFrames final : public IFrameSink {
 public:
  SessionFrames(CSimCore& core, CSimSession* session) : core_(core), session_(session) {}
  int32_t PostFrame(int32_t kind, const uint8_t* data, size_t length) override {
    core_.OnFrame(session_, kind, data, length);
    ++count;
    return 1;
  }
  size_t count = 0;

 private:
  CSimCore& core_;
  CSimSession* session_;
};

}  // namespace

// A session's side of its response stream.
class CHttpSocketPages::StreamLink final : public ISessionLink {
 public:
  explicit StreamLink(std::shared_ptr<httpd::CHttpStream> stream) : stream_(std::move(stream)) {}
  void Write(Bytes bytes) override {
    stream_->Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void CloseAfterWrites() override {
    close_after_ = true;
    stream_->Finish();
  }
  void Close() override {
    closed_ = true;
    stream_->Abort();
  }
  // closed_ is tested first, so a Close that follows CloseAfterWrites is reported as the
  // simulator's. With neither flag set, the end came from the other side.
  const char* Reason() const {
    return closed_ ? "closed by the simulator"
                   : (close_after_ ? "closed after frames" : "closed by the client");
  }
  httpd::CHttpStream& stream() { return *stream_; }

 private:
  std::shared_ptr<httpd::CHttpStream> stream_;
  bool close_after_ = false;
  bool closed_ = false;
};

// Derives the connect CID once and registers both pages with the engine. The generator is seeded
// from the scenario, so a run with the same seed and the same order of connects hands out the same
// command CIDs.
CHttpSocketPages::CHttpSocketPages(boost::asio::io_context& io, CSimCore& core)
    : io_(io), core_(core), rng_(core.scenario().seed ^ 0xc1dULL) {
  ConnectCidOf(core.scenario().access_key, &connect_cid_);
  core_.AddHttpRoute(kConnectPagePath,
                     [this](const SimHttpRequest& request) { return OnConnect(request); });
  core_.AddHttpRoute(kCommandPagePath,
                     [this](const SimHttpRequest& request) { return OnCommand(request); });
}

CHttpSocketPages::~CHttpSocketPages() {
  // A stream is shared with the HTTP answer and can outlive this object, so its callback, which
  // uses `this`, is removed first.
  for (auto& [id, session] : sessions_) session.link->stream().SetOnClosed(nullptr);
}

// Scans one request body and passes its frames to the session. Nothing is kept between calls, so a
// frame must lie whole within one body.
void CHttpSocketPages::Feed(CSimSession* session, const std::string& body) {
  std::vector<uint8_t> bytes(body.begin(), body.end());
  SessionFrames frames(core_, session);
  ScanFrames(bytes.data(), bytes.size(), ScanPolicy::kPushSocket, frames);
}

HttpAnswer CHttpSocketPages::OnConnect(const SimHttpRequest& request) {
  const SimFaults& faults = core_.faults();
  if (faults.http_connect_status > 0) {
    return Refuse(faults.http_connect_status, "HTTP " + std::to_string(faults.http_connect_status));
  }
  // Must come before the comparison: an empty CID in the query would otherwise equal an empty
  // connect CID.
  if (connect_cid_.empty()) return Refuse(403, "the access key has no connect CID");
  const auto query = ParseQuery(request.target);
  const auto cid = query.find("CID");
  if (cid == query.end() || cid->second != connect_cid_) return Refuse(403, "unknown CID");

  // The result line and the login's answers are written before this stream is returned to the
  // server, so the stream has to keep them until then.
  auto stream = std::make_shared<httpd::CHttpStream>(/*keep_writes=*/true);
  auto link = std::make_unique<StreamLink>(stream);
  CSimSession* session = core_.OpenSession(link.get(), request.peer);
  const int id = session->id;
  char command_cid[40];
  // Session 3 with the random value 0x1a2b becomes "S3-00001a2b". The mask limits the random part
  // to eight digits, and the session id keeps CIDs apart even if two random values are equal.
  std::snprintf(command_cid, sizeof(command_cid), "S%d-%08llx", id,
                static_cast<unsigned long long>(rng_() & 0xffffffffULL));
  std::weak_ptr<int> alive = alive_;
  stream->SetOnClosed([this, alive, id] {
    // Posting makes OnStreamClosed run on io_, and not inside the call that closed the stream. The
    // task may run after this object is gone, so it tests `alive` before touching any member.
    boost::asio::post(io_, [this, alive, id] {
      if (!alive.expired()) OnStreamClosed(id);
    });
  });
  // The result line leads the body; the login's answers follow it.
  stream->Write("<Result>" + std::string(command_cid) + "</Result>\r\n");
  // Moving the unique_ptr leaves the link itself in place, so the pointer given to OpenSession
  // stays valid.
  sessions_[id] = Session{session, std::move(link), command_cid};
  by_command_cid_[command_cid] = id;
  Feed(session, request.body);

  HttpAnswer answer;
  answer.raw_head = std::string(faults.interim_continue ? kContinueHead : "") + kOkHead;
  answer.stream = std::move(stream);
  return answer;
}

HttpAnswer CHttpSocketPages::OnCommand(const SimHttpRequest& request) {
  const SimFaults& faults = core_.faults();
  if (faults.http_command_status > 0) {
    return Refuse(faults.http_command_status, "HTTP " + std::to_string(faults.http_command_status));
  }
  const auto query = ParseQuery(request.target);
  const auto cid = query.find("CID");
  // A missing CID and an unknown one both end at the same 404.
  const auto id = cid == query.end() ? by_command_cid_.end() : by_command_cid_.find(cid->second);
  if (id == by_command_cid_.end()) return Refuse(404, "unknown CID");
  // What the engine writes in reply goes out on the session's stream; this answer only carries the
  // result line.
  Feed(sessions_[id->second].session, request.body);
  HttpAnswer answer;
  answer.body = "<Result>0</Result>\r\n";
  return answer;
}

void CHttpSocketPages::OnStreamClosed(int id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  // The session is closed before the erase, because the erase destroys the link the engine was
  // given. The command CID is likewise read from the entry while it still exists.
  core_.CloseSession(it->second.session, it->second.link->Reason());
  by_command_cid_.erase(it->second.command_cid);
  sessions_.erase(it);
}

}  // namespace msgproxy::sim
