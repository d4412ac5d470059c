/*
 * Serves the simulator's two pull channels by mapping HTTP requests onto engine sessions. OnPage
 * first sweeps out ended sessions, then the channel's handler checks the request, finds or opens a
 * Session and feeds the body's frames to the engine. What the engine writes lands in the session's
 * Link, either in its queue for the next getdata.aspx or straight in the current answer. The
 * Link's close calls merely set flags, and the front acts on them later, so a Session stays valid
 * while the engine is working on a frame. Faults from the core can delay, refuse, split or cut the
 * answers.
 */
#include "tools/sim/pull_front.h"

#include <set>

#include "crypto/text_codecs.h"
#include "tools/sim/pull_envelopes.h"
#include "transport/frame.h"

namespace msgproxy::sim {

namespace {

// Counted from the last request that found the session.
constexpr auto kIdleSession = std::chrono::seconds(60);
// The codes from here on go out as Result Code on HttpPull and as ErrCode on MsgPull; 0 means
// success.
constexpr int kRefused = 1;
constexpr int kNoSession = 2;
constexpr int kWrongCid = 3;
constexpr int kWrongCookie = 4;
constexpr int kBadEnvelope = 5;
constexpr int kNoFrame = 6;

std::string ResultLine(int code) { return "<Result Code=\"" + std::to_string(code) + "\"/>\r\n"; }

// The UID of a key login "CL{version;tag;UID;...}", or empty.
std::string KeyLoginUid(std::string_view body) {
  const size_t open = body.find("CL{");
  if (open == std::string_view::npos) return {};
  std::vector<std::string> fields = SplitFields(body.substr(open + 3));
  return fields.size() > 2 ? fields[2] : std::string();
}

}  // namespace

// A pull session's link: what the engine writes waits for the next poll (or, while an order
// is being answered, goes into that request's answer).
class CPullFront::Link final : public ISessionLink {
 public:
  // A write goes to exactly one place: nowhere once closed, into the current answer while capture_
  // is set, otherwise to the end of the queue.
  void Write(Bytes bytes) override {
    if (closed_) return;
    if (capture_ != nullptr) {
      capture_->append(bytes.begin(), bytes.end());
      return;
    }
    // Taken before the append, so it marks where this write begins: with 100 bytes queued, a
    // 40-byte write starts at 100. TakeQueue cuts inside that last write.
    last_start_ = queue_.size();
    written_ = true;
    queue_.append(bytes.begin(), bytes.end());
    // Setting the flag makes later writes vanish at once; the session itself goes at the next
    // Sweep.
    if (queue_.size() > kMaxPullQueue) closed_ = true;  // nobody polls it
  }
  void CloseAfterWrites() override { close_after_ = true; }
  void Close() override { closed_ = true; }

  std::string queue_;
  size_t last_start_ = 0;  // where the last write in the queue begins
  bool written_ = false;   // something was written since the last poll took the queue
  // Points to the string of the request being answered, and is set just for the duration of one
  // OnFrame call in Feed.
  std::string* capture_ = nullptr;
  // Makes the next Sweep end the session.
  bool closed_ = false;
  // Makes the next getdata.aspx end the session after it has taken the queue, so the last frames
  // still reach the client.
  bool close_after_ = false;
};

// One login context. It owns the Link whose bare pointer the engine was given, so the engine's
// session has to be closed before this object is destroyed; End keeps that order.
struct CPullFront::Session {
  bool message_pull = false;
  std::unique_ptr<Link> link = std::make_unique<Link>();
  // Belongs to the engine and is not to be used after CloseSession.
  CSimSession* engine = nullptr;
  int context = 0;
  std::string cid;                   // HttpPull: the CID of every request after conn.aspx
  std::string sid;                   // HttpPull
  std::string ctx_key;               // MsgPull: the login context
  std::set<std::string> client_ids;  // MsgPull: every ClientID handed out
  std::string client_id;             // MsgPull: the latest
  int client_serial = 0;
  std::chrono::steady_clock::time_point last_seen = std::chrono::steady_clock::now();

  // The context number keeps ids of different sessions apart: context 3 hands out "C3.1", then
  // "C3.2". Earlier ids stay in the set and remain accepted.
  const std::string& NewClientId() {
    client_id = "C" + std::to_string(context) + "." + std::to_string(++client_serial);
    client_ids.insert(client_id);
    return client_id;
  }
};

CPullFront::CPullFront(CSimCore& core, ILoginCrypto* crypto) : core_(core), crypto_(crypto) {}

CPullFront::~CPullFront() = default;

void CPullFront::AddRoutes() {
  for (const char* page : {"conn.aspx", "cmd.aspx", "getdata.aspx", "logout.aspx"}) {
    // The handlers keep `this`, so the front must outlive the routes. Keeping `page` as a pointer
    // is fine because it refers to a string literal.
    core_.AddHttpRoute(std::string("/HttpPull/") + page,
                       [this, page](const SimHttpRequest& r) { return OnPage(false, page, r); });
    core_.AddHttpRoute(std::string("/MsgPull/") + page,
                       [this, page](const SimHttpRequest& r) { return OnPage(true, page, r); });
  }
}

std::string CPullFront::ConnectCid() const {
  // The CID is derived anew on each call. An access key "u:12-34:x:y" gives "12;34".
  std::vector<std::string> fields = SplitText(core_.scenario().access_key, ':');
  if (fields.size() != 4) return {};
  std::string cid = fields[1];
  for (char& c : cid) {
    if (c == '-') c = ';';
  }
  return cid;
}

HttpAnswer CPullFront::Answer(std::string body) const {
  HttpAnswer answer;
  answer.body = std::move(body);
  answer.delay_ms = core_.faults().pull_delay_ms;
  return answer;
}

// The running context number makes each id unique, and the arithmetic merely adds four varied
// digits: context 1 gets CID "P1;8919" and context key "X1-9729".
CPullFront::Session* CPullFront::Open(bool message_pull) {
  auto session = std::make_unique<Session>();
  session->message_pull = message_pull;
  session->context = next_context_++;
  const std::string n = std::to_string(session->context);
  session->cid = "P" + n + ";" + std::to_string(1000 + session->context * 7919 % 9000);
  session->sid = "S" + n;
  session->ctx_key = "X" + n + "-" + std::to_string(5000 + session->context * 104729 % 5000);
  // The engine keeps this bare Link pointer. Moving the session into the map does not disturb it,
  // because the Link sits in its own heap block.
  session->engine =
      core_.OpenSession(session->link.get(), (message_pull ? "msgpull#" : "httppull#") + n);
  Session* raw = session.get();
  sessions_[raw->engine->id] = std::move(session);
  return raw;
}

// The id is copied first because it is needed for the erase after the engine's session is gone. On
// return `session` is dangling, so callers must not touch it again.
void CPullFront::End(Session* session, const std::string& reason) {
  const int id = session->engine->id;  // the engine forgets its session here
  core_.CloseSession(session->engine, reason);
  sessions_.erase(id);
}

// There is no timer behind this: it runs at the start of each page request, so an idle session
// lasts until some pull page is asked for.
void CPullFront::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Session*> ended;
  for (auto& [id, session] : sessions_) {
    if (session->link->closed_ || now - session->last_seen > kIdleSession) {
      // End erases from sessions_, which would break the loop over that map, so the sessions are
      // collected first.
      ended.push_back(session.get());
    }
  }
  for (Session* session : ended) {
    End(session, session->link->closed_ ? "closed by the simulator" : "no request for 60 s");
  }
}

// Unlike a socket, a body stands alone: bytes after its last complete frame are not carried over
// to the next request. A null `reply` sends what the engine writes to the queue, which is how a
// login's answer waits for the first poll.
bool CPullFront::Feed(Session* session, std::string_view body, std::string* reply) {
  Bytes bytes(body.begin(), body.end());
  struct Sink final : IFrameSink {
    CSimCore* core;
    Session* session;
    std::string* reply;
    size_t frames = 0;
    int32_t PostFrame(int32_t kind, const uint8_t* data, size_t length) override {
      ++frames;
      // An order answered at once goes into this request's answer.
      session->link->capture_ = kind == kKindBinary ? reply : nullptr;
      core->OnFrame(session->engine, kind, data, length);
      // Back to null at once, so later writes go to the queue and no pointer to the caller's
      // string is left behind.
      session->link->capture_ = nullptr;
      return 1;
    }
  } sink;
  sink.core = &core_;
  sink.session = session;
  sink.reply = reply;
  ScanFrames(bytes.data(), bytes.size(), ScanPolicy::kPushSocket, sink);
  // True means a frame was found; it says nothing about how the engine judged it.
  return sink.frames > 0;
}

std::string CPullFront::TakeQueue(Session* session) {
  Link& link = *session->link;
  std::string taken;
  // The split needs at least two bytes in the last write, so that both parts are non-empty. With
  // 100 bytes queued and the last write starting at 60, the cut falls at 60 + 40 / 2 = 80 and 20
  // bytes wait for the next poll.
  size_t cut = link.queue_.size();
  // A tail carried from the last poll goes whole; a frame written since is cut inside.
  if (core_.faults().pull_split_frame && link.written_ && cut > link.last_start_ + 1) {
    cut = link.last_start_ + (cut - link.last_start_) / 2;
  }
  taken = link.queue_.substr(0, cut);
  link.queue_.erase(0, cut);
  link.last_start_ = 0;
  // With this flag cleared, a remaining tail goes out whole at the next poll unless a new write
  // arrives, and then the cut falls inside that new write.
  link.written_ = false;
  return taken;
}

HttpAnswer CPullFront::OnPage(bool message_pull, const std::string& page,
                              const SimHttpRequest& request) {
  // Sweeping before the lookup means a session idle for too long is already gone when its own late
  // request arrives, which is then answered as having no session.
  Sweep();
  return message_pull ? OnMsgPull(page, request) : OnHttpPull(page, request);
}

HttpAnswer CPullFront::OnHttpPull(const std::string& page, const SimHttpRequest& request) {
  // A request without a CID yields an empty string here, which matches no session since each
  // session's CID starts with "P".
  const std::string cid = ParseQuery(request.target)["CID"];
  std::string cookie;
  for (const auto& [name, value] : request.headers) {
    if (name == "QEL-COOKIE") cookie = value;
  }
  // The cookie is checked before the refuse fault and before the CID, so a request wrong in
  // several ways reports the cookie.
  if (cookie != core_.scenario().access_key) return Answer(ResultLine(kWrongCookie));
  if (RefusesPullPage(core_.faults(), page)) return Answer(ResultLine(kRefused));
  if (page == "conn.aspx") {
    if (cid != ConnectCid()) return Answer(ResultLine(kWrongCid));
    Session* session = Open(false);
    // The session must exist before the frame can be fed to the engine, so a body without a frame
    // has to end it again.
    if (!Feed(session, request.body, nullptr)) {
      End(session, "no login frame");
      return Answer(ResultLine(kNoFrame));
    }
    return Answer("<Result Code=\"0\" SID=\"" + session->sid + "\">" + session->cid +
                  "</Result>\r\n");
  }
  Session* session = nullptr;
  for (auto& [id, candidate] : sessions_) {
    if (!candidate->message_pull && candidate->cid == cid) session = candidate.get();
  }
  if (session == nullptr) return Answer(ResultLine(kNoSession));
  session->last_seen = std::chrono::steady_clock::now();
  if (page == "getdata.aspx") {
    // The queue is emptied while building the answer, so a cut body is not offered again by the
    // next poll.
    HttpAnswer answer = Answer(ResultLine(0) + TakeQueue(session));
    // The cut is applied if something follows the result line, so polls of an empty queue arrive
    // whole.
    answer.cut_body = core_.faults().pull_cut_body && answer.body.size() > ResultLine(0).size();
    if (session->link->close_after_) End(session, "closed after its frames");
    return answer;
  }
  std::string reply;
  if (!Feed(session, request.body, &reply)) return Answer(ResultLine(kNoFrame));
  // The logout frame has already gone to the engine, and `reply` is a local string that survives
  // the session.
  if (page == "logout.aspx") End(session, "logged out");
  return Answer(ResultLine(0) + reply);
}

HttpAnswer CPullFront::OnMsgPull(const std::string& page, const SimHttpRequest& request) {
  // Read once, so the Time attribute and the key of the answer's envelope come from the same
  // value.
  const std::string time = core_.login_desk().ServerTime();
  const std::string& phrase = core_.login_desk().secrets().pass_phrase;
  const SimFaults& faults = core_.faults();
  // Dereferences crypto_, so it may be called only after the null check below; that branch writes
  // its envelope by hand for this reason.
  auto envelope = [&](int code, const std::string& client_id, const std::string* ctx_key) {
    return ResponseEnvelope(time, code, client_id, ctx_key, phrase, *crypto_, faults.bad_envelope);
  };
  RequestEnvelope read;
  std::string error;
  if (crypto_ == nullptr || phrase.empty()) {
    return Answer("<Response Time='" + time +
                  "' ErrCode='5'>\r\n<Data>?</Data>\r\n</Response>\r\n");
  }
  if (!ReadRequestEnvelope(request.body, phrase, *crypto_, &read, &error)) {
    core_.recorder().Add({{"type", "envelope"}, {"page", page}, {"ok", false}, {"error", error}});
    return Answer(envelope(kBadEnvelope, "", nullptr));
  }
  core_.recorder().Add({{"type", "envelope"},
                        {"page", page},
                        {"ok", true},
                        {"time", read.time},
                        {"client_id", read.client_id},
                        {"ctx_key", read.ctx_key}});
  // Checked after the envelope has been read, so that the refusal can carry the client's own
  // ClientID.
  if (RefusesPullPage(faults, page)) return Answer(envelope(kRefused, read.client_id, nullptr));
  // A view into request.body, beginning right after the envelope's third CR LF.
  const std::string_view frames = std::string_view(request.body).substr(read.length);
  Session* session = nullptr;
  for (auto& [id, candidate] : sessions_) {
    // An empty CtxKey finds no session, so such a conn.aspx goes on to open a new one.
    if (candidate->message_pull && !read.ctx_key.empty() && candidate->ctx_key == read.ctx_key) {
      session = candidate.get();
    }
  }
  if (page == "conn.aspx") {
    if (read.client_id != ConnectCid()) return Answer(envelope(kWrongCid, read.client_id, nullptr));
    // Another user's key login on a logged-in version-101 context stays in it.
    const std::string uid = KeyLoginUid(frames);
    // The tests run from left to right, so the engine is not touched when there is no session. A
    // key login repeated for the same UID is not another key and replaces the session.
    const bool other_key = session != nullptr && session->engine->login.logged_in &&
                           session->engine->login.version == 101 && !uid.empty() &&
                           uid != session->engine->login.uid;
    if (!other_key) {
      if (session != nullptr) End(session, "a new login in its context");
      session = Open(true);
    }
    session->last_seen = std::chrono::steady_clock::now();
    if (!Feed(session, frames, nullptr)) {
      End(session, "no login frame");
      return Answer(envelope(kNoFrame, read.client_id, nullptr));
    }
    // The login's own output is in the queue; this answer carries just the envelope with the new
    // ClientID and the CtxKey for later requests.
    return Answer(envelope(0, session->NewClientId(), &session->ctx_key));
  }
  // Any ClientID handed out in this context is accepted, so a client still using an earlier one is
  // not turned away.
  if (session == nullptr || session->client_ids.count(read.client_id) == 0) {
    return Answer(envelope(kNoSession, read.client_id, nullptr));
  }
  session->last_seen = std::chrono::steady_clock::now();
  // Has to be a copy, because logout.aspx ends the session before the final envelope is built from
  // it.
  const std::string client_id = faults.new_client_id ? session->NewClientId() : session->client_id;
  if (page == "getdata.aspx") {
    HttpAnswer answer = Answer(envelope(0, client_id, nullptr) + TakeQueue(session));
    answer.cut_body = faults.pull_cut_body;
    if (session->link->close_after_) End(session, "closed after its frames");
    return answer;
  }
  std::string reply;
  if (!Feed(session, frames, &reply)) return Answer(envelope(kNoFrame, client_id, nullptr));
  if (page == "logout.aspx") End(session, "logged out");
  return Answer(envelope(0, client_id, nullptr) + reply);
}

}  // namespace msgproxy::sim
