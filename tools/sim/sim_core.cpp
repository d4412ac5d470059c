/*
 * Joins the simulator's parts: sessions, market, login, orders, HTTP routes, timers and fault
 * switches. Received frames enter at OnFrame, are recorded, and go on to login, subscription or
 * order handling; HTTP requests enter at OnHttp. Market changes come from timers set up by Start
 * or from Apply, and reach the sessions through SendFrame, the one place where frames are shaped,
 * counted and cut off. The fault switches are consulted at the moment of use, so a change acts on
 * the next frame or request. Sessions belong to `sessions_` from OpenSession until CloseSession,
 * and Shutdown turns `running_` off so that late timer handlers do nothing.
 */
#include "tools/sim/sim_core.h"

#include "crypto/text_codecs.h"
#include "tools/sim/data_frames.h"
#include "tools/sim/orders.h"
#include "transport/frame.h"

namespace msgproxy::sim {

namespace asio = boost::asio;

// One scheduled job. `next` holds the planned time apart from the timer, so that periods add up
// from the plan and not from the moment a handler happened to run.
struct CSimCore::RepeatingTimer {
  explicit RepeatingTimer(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  asio::steady_timer::time_point next;
  std::chrono::milliseconds period{0};
  std::function<void()> work;
};

nlohmann::json StatsToJson(const SimStats& stats) {
  return nlohmann::json{
      {"connections", stats.connections},         {"frames_received", stats.frames_received},
      {"bad_checksums", stats.bad_checksums},     {"frames_sent", stats.frames_sent},
      {"records_pushed", stats.records_pushed},   {"logins_accepted", stats.logins_accepted},
      {"logins_refused", stats.logins_refused},   {"orders_received", stats.orders_received},
      {"orders_answered", stats.orders_answered}, {"http_requests", stats.http_requests},
  };
}

namespace {

bool IsAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The payload of "Cx{...}": between the first "{" and the last "}" (the rest of the text when
// the braces are missing).
std::string_view Payload(std::string_view text) {
  // Needs at least two characters, which OnText makes sure of. For "C4{+A|B}" the rest is
  // "{+A|B}", the braces are at 0 and 5, and four characters, "+A|B", remain. Taking the last "}"
  // keeps braces inside the payload intact.
  std::string_view rest = text.substr(2);
  size_t open = rest.find('{');
  size_t close = rest.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return rest;
  }
  return rest.substr(open + 1, close - open - 1);
}

}  // namespace

CSimCore::CSimCore(asio::io_context& io, const Scenario& scenario, CSimRecorder& recorder,
                   IClock& clock, ILoginCrypto* crypto)
    : io_(io),
      scenario_(scenario),
      recorder_(recorder),
      clock_(clock),
      market_(scenario_),
      login_(scenario_, crypto, clock),
      faults_(scenario.faults),
      shaper_rng_(scenario.seed ^ 0xfa017ULL) {
  // The scenario's initial switches do not pass through SetFaults, so a gap among them has to be
  // started here.
  if (faults_.gap > 0) market_.StartGap(faults_.gap);
  faults_.gap = 0;
  AddHttpRoute(std::string(kPullDataPath), [this](const SimHttpRequest& request) {
    // The switches are read inside the handler, on each request, so a patch applied later takes
    // effect without a new route. A refusal comes first and skips the delay, trickle and overcount
    // switches.
    if (faults_.pull_rc) {
      HttpAnswer answer;
      answer.body = "RC99 refused";
      return answer;
    }
    HttpAnswer answer = AnswerPullData(market_, request.target, scenario_.pull_seconds);
    answer.delay_ms = faults_.pull_data_delay_ms;
    answer.trickle_ms = faults_.pull_data_trickle_ms;
    if (faults_.pull_data_overcount > 0 && ParseQuery(request.target)["x"] == "1") {
      OvercountRecordAnswer(faults_.pull_data_overcount, &answer);
    }
    return answer;
  });
}

// Defined here because destroying the timers needs the full RepeatingTimer type, which only this
// file has.
CSimCore::~CSimCore() = default;

// Runs `work` after first_ms and then every period_ms; a period of 0 makes it run once. The
// handler keeps a plain pointer to the timer, which stays good when `timers_` grows because the
// object itself is on the heap.
void CSimCore::Every(int first_ms, int period_ms, std::function<void()> work) {
  auto timer = std::make_unique<RepeatingTimer>(io_);
  timer->next = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(first_ms);
  timer->period = std::chrono::milliseconds(period_ms);
  timer->work = std::move(work);
  Arm(timer.get());
  timers_.push_back(std::move(timer));
}

void CSimCore::Arm(RepeatingTimer* t) {
  t->timer.expires_at(t->next);
  t->timer.async_wait([this, t](const boost::system::error_code& error) {
    // Cancelling does not reach a handler that is already queued with success, so `running_` is
    // checked as well as the error. It is checked again after the work, which may itself have shut
    // the core down.
    if (error || !running_) return;
    t->work();
    if (t->period.count() <= 0 || !running_) return;
    t->next += t->period;
    auto now = asio::steady_timer::clock_type::now();
    // With a period of 250, a tick planned for 1000 and done by 1010 is followed by one at 1250.
    // If it is done only by 1900, the next runs at 1900 and then 2150; the ticks missed at 1500
    // and 1750 are dropped.
    if (t->next < now) t->next = now;  // a late tick does not set off a burst
    Arm(t);
  });
}

// Sets up the Key ticks, the alive message and the scripted events. The jobs hold pointers into
// the market's connections and Keys and into scenario_.events, so none of these containers may
// move its elements while timers are pending.
void CSimCore::Start() {
  running_ = true;
  for (auto& connection : market_.connections()) {
    for (auto& key : connection.keys) {
      // Such a Key gets new records only through a tick action or a new version.
      if (key.setup.tick_ms <= 0) continue;
      MarketConnection* c = &connection;
      MarketKey* k = &key;
      Every(key.setup.tick_ms, key.setup.tick_ms, [this, c, k]() { Tick(*c, *k, 1); });
    }
  }
  if (scenario_.alive_ms > 0) {
    Every(scenario_.alive_ms, scenario_.alive_ms, [this]() { SendAlive(); });
  }
  for (const auto& event : scenario_.events) {
    const SimAction* action = &event.action;
    Every(event.at_ms, event.repeat_ms, [this, action]() {
      try {
        Apply(*action);
      } catch (const ScenarioError&) {
        // Checked when the scenario was read.
      }
    });
  }
}

void CSimCore::Shutdown() {
  running_ = false;
  for (auto& timer : timers_) timer->timer.cancel();
  // cancel() only queues the handlers. The erase that OnOrder's handler does therefore happens
  // later and cannot disturb this loop.
  for (auto& timer : order_timers_) timer->cancel();
  std::vector<ISessionLink*> links;
  for (auto& [id, session] : sessions_) links.push_back(session->link);
  for (ISessionLink* link : links) link->Close();
}

// The core owns the session; the caller's pointer is good until CloseSession. IDs count up and are
// not given out again, so one kept by a delayed order answer cannot come to mean another
// connection.
CSimSession* CSimCore::OpenSession(ISessionLink* link, const std::string& peer) {
  auto session = std::make_unique<CSimSession>();
  session->id = next_session_++;
  session->link = link;
  CSimSession* raw = session.get();
  sessions_[raw->id] = std::move(session);
  ++stats_.connections;
  recorder_.Add({{"type", "accept"}, {"conn", raw->id}, {"peer", peer}});
  return raw;
}

// Destroys the session, so the caller must drop its pointer afterwards.
void CSimCore::CloseSession(CSimSession* session, const std::string& reason) {
  recorder_.Add({{"type", "close"}, {"conn", session->id}, {"reason", reason}});
  sessions_.erase(session->id);
}

void CSimCore::SendFrame(CSimSession& session, Bytes frame) {
  if (session.closing) return;
  // The count is per session. With the switch at 3 and two frames sent, 2 + 1 reaches 3 and the
  // third frame is cut. If more have gone out before the switch is set, the very next one is cut.
  if (faults_.close_mid_frame > 0 && session.frames_sent + 1 >= faults_.close_mid_frame) {
    frame.resize(frame.size() / 2);  // the frame breaks off halfway, with the connection
    session.link->Write(std::move(frame));
    ++stats_.frames_sent;
    ++session.frames_sent;
    session.closing = true;
    session.link->CloseAfterWrites();
    return;
  }
  for (Bytes& piece : ShapeFrame(std::move(frame), faults_, shaper_rng_)) {
    session.link->Write(std::move(piece));
  }
  ++stats_.frames_sent;
  ++session.frames_sent;
  // Here the frame that reaches the limit still goes out whole. `closing` then stops later frames
  // from being queued behind the pending close.
  if (faults_.close_after_frames > 0 && session.frames_sent >= faults_.close_after_frames) {
    session.closing = true;
    session.link->CloseAfterWrites();
  }
}

void CSimCore::SendText(CSimSession& session, const std::string& text) {
  SendFrame(session, TextFrame(text));
}

// The first byte is the checksum of all that follow it. The frame is recorded before the verdict
// is acted on, so a test can see a damaged frame even though it goes no further.
void CSimCore::OnFrame(CSimSession* session, int32_t kind, const uint8_t* data, size_t length) {
  if (length == 0) return;
  ++stats_.frames_received;
  const bool checksum_ok = FrameChecksum(data + 1, length - 1) == data[0];
  std::string_view contents(reinterpret_cast<const char*>(data + 1), length - 1);
  nlohmann::json event{{"conn", session->id}, {"checksum_ok", checksum_ok}};
  if (kind == kKindText) {
    event["type"] = "text";
    event["text"] = std::string(contents);
    if (!IsAscii(contents)) event["text_b64"] = Base64Encode(contents);
  } else {
    event["type"] = "binary";
    size_t cr = contents.find('\r');
    // Without a CR the whole contents are the header and the body is empty. "H\r\nB" gives header
    // "H" and body "B"; the LF after the CR is optional.
    std::string_view header = contents.substr(0, cr);
    std::string_view body =
        cr == std::string_view::npos ? std::string_view() : contents.substr(cr + 1);
    if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    event["header"] = std::string(header);
    event["body_b64"] = Base64Encode(body);
  }
  recorder_.Add(std::move(event));
  if (!checksum_ok) {
    ++stats_.bad_checksums;
    return;
  }
  if (kind == kKindText) {
    OnText(*session, contents);
  } else {
    OnOrder(*session, contents);
  }
}

void CSimCore::ApplyLoginReply(CSimSession& session, const LoginReply& reply) {
  for (const auto& text : reply.texts) SendText(session, text);
  if (reply.outcome == LoginReply::Outcome::kAccepted) ++stats_.logins_accepted;
  if (reply.outcome == LoginReply::Outcome::kRefused) ++stats_.logins_refused;
  // Judged by the state after the reply: a session that a new login attempt leaves logged out also
  // loses its earlier subscriptions.
  if (!session.login.logged_in) session.subscriptions.clear();
}

void CSimCore::OnText(CSimSession& session, std::string_view text) {
  // Shorter texts hold no full command, and Payload would throw on them.
  if (text.size() < 2) return;
  std::string command(text.substr(0, 2));
  std::string_view payload = Payload(text);
  if (command == "C1") {
    ApplyLoginReply(session, login_.OnPlainLogin(session.login, payload, faults_));
  } else if (command == "CL") {
    ApplyLoginReply(session, login_.OnKeyLogin(session.login, payload, faults_));
  } else if (command == "CR") {
    ApplyLoginReply(session, login_.OnChallengeReply(session.login, payload, faults_));
  } else if (command == "C3") {
    // Logs out but leaves the connection open; the client may log in again on it and has to
    // subscribe anew.
    session.login = LoginState();
    session.subscriptions.clear();
  } else if (command == "C4" || command == "C7") {
    OnSubscribe(session, payload);
  }
  // "C2" keep-alives, "C5" client tags and anything else are only recorded.
}

// The payload is '+' or '-', an ID and an optional Key after '|'. "+A|B" subscribes to Key B of A;
// "+A" stores an empty Key, which Wants takes as all Keys of A.
void CSimCore::OnSubscribe(CSimSession& session, std::string_view payload) {
  if (!session.login.logged_in || payload.empty()) return;
  const bool add = payload.front() == '+';
  if (!add && payload.front() != '-') return;
  std::string_view rest = payload.substr(1);
  size_t bar = rest.find('|');
  std::string id(rest.substr(0, bar));
  std::string key =
      bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
  if (!add) {
    // Removes exactly the pair named: "-A" ends the subscription made by "+A" but leaves one made
    // by "+A|B".
    session.subscriptions.erase({id, key});
    return;
  }
  // The subscription is kept even when the ID is unknown; there is just no snapshot to send. Keys
  // in full mode send nothing here either, and subscribers see their next record.
  session.subscriptions.insert({id, key});
  const MarketConnection* connection = market_.FindConnection(id);
  if (connection == nullptr) return;
  for (const auto& market_key : connection->keys) {
    if ((key.empty() || market_key.setup.key == key) && market_key.setup.mode == KeyMode::kInstance) {
      SendSnapshot(session, *connection, market_key);
    }
  }
}

void CSimCore::SendSnapshot(CSimSession& session, const MarketConnection& connection,
                            const MarketKey& key) {
  if (faults_.silent) return;
  for (size_t i = 0; i < key.records.size(); ++i) {
    // The final record alone carries the end mark: with three records that is i = 2. A Key without
    // records sends nothing.
    const bool last = i + 1 == key.records.size();
    SendText(session, InstText(last, connection.id, connection.date, connection.version,
                               key.setup.key, key.records[i]));
    ++stats_.records_pushed;
  }
}

bool CSimCore::Wants(const CSimSession& session, const std::string& id,
                     const std::string& key) const {
  return session.login.logged_in && (session.subscriptions.count({id, key}) > 0 ||
                                     session.subscriptions.count({id, std::string()}) > 0);
}

// `index` counts from 1, so record 1 is records[0]. The record is already in the market by now; a
// gap or silence just keeps it from being pushed. Silence is tested first and so does not use up a
// pending gap.
void CSimCore::PushRecord(MarketConnection& connection, MarketKey& key, int index) {
  if (faults_.silent) return;
  if (key.pending_gap > 0) {
    --key.pending_gap;
    return;
  }
  const std::string& record = key.records[static_cast<size_t>(index - 1)];
  std::string text =
      key.setup.mode == KeyMode::kFull
          ? TickText(connection.id, connection.date, index, market_.RecordTime(connection, index),
                     connection.version, key.setup.key, record)
          : InstText(false, connection.id, connection.date, connection.version, key.setup.key,
                     record);
  for (auto& [id, session] : sessions_) {
    if (!Wants(*session, connection.id, key.setup.key)) continue;
    SendText(*session, text);
    ++stats_.records_pushed;
  }
}

// Records are added and pushed one at a time, so each goes out with its own index and in order.
void CSimCore::Tick(MarketConnection& connection, MarketKey& key, int count) {
  for (int i = 0; i < count; ++i) PushRecord(connection, key, market_.AddRecord(connection, key));
}

void CSimCore::SendAlive() {
  if (faults_.silent) return;
  std::string time = login_.ServerTime();  // yyyymmdd-hhmmss
  // In "20240102-093015" the time starts at position 9 and has six digits, "093015"; 15 is the
  // shortest length that holds it.
  Broadcast(AliveText(time.size() >= 15 ? time.substr(9, 6) : "000000"), false);
}

// Goes to every logged-in session whatever it subscribed to. `data` makes the silent switch apply;
// SendAlive passes false because it has already tested that switch.
void CSimCore::Broadcast(const std::string& text, bool data) {
  if (data && faults_.silent) return;
  for (auto& [id, session] : sessions_) {
    if (session->login.logged_in) SendText(*session, text);
  }
}

MarketConnection& CSimCore::ConnectionOf(const std::string& id) {
  MarketConnection* connection = market_.FindConnection(id);
  if (connection == nullptr) throw ScenarioError("id: unknown connection ID \"" + id + "\"");
  return *connection;
}

// Replaces the whole set of switches. The listener is called last and so sees the gap already back
// at 0.
void CSimCore::SetFaults(const SimFaults& faults) {
  faults_ = faults;
  if (faults_.gap > 0) market_.StartGap(faults_.gap);
  faults_.gap = 0;  // a gap is started, not kept
  if (faults_listener_) faults_listener_(faults_);
}

void CSimCore::SetFaultsListener(std::function<void(const SimFaults&)> listener) {
  faults_listener_ = std::move(listener);
}

void CSimCore::Apply(const SimAction& action) {
  using Kind = SimAction::Kind;
  switch (action.kind) {
    case Kind::kFaults: {
      // The patch is laid over a copy, so if it throws the switches in force stay unchanged.
      SimFaults next = faults_;
      ApplyFaultPatch(action.faults, "faults", &next);
      SetFaults(next);
      break;
    }
    case Kind::kNewDate: {
      MarketConnection& connection = ConnectionOf(action.id);
      // The market changes first, because the action's date may be 0; the message then carries the
      // date the connection really has.
      market_.NewDate(connection, action.date);
      Broadcast(NewDateText(connection.id, connection.date), true);
      break;
    }
    case Kind::kNewDay: {
      MarketConnection& connection = ConnectionOf(action.id);
      market_.NewDay(connection, action.date, action.version);
      Broadcast(NewDayText(connection.id, connection.date, connection.version), true);
      break;
    }
    case Kind::kNewVersion:
      // Nothing is broadcast for a new version, unlike a new date or a new day.
      market_.NewVersion(ConnectionOf(action.id), action.version, action.count);
      break;
    case Kind::kClear: {
      MarketConnection& connection = ConnectionOf(action.id);
      market_.Clear(connection);
      Broadcast(ClearText(connection.id, connection.date, action.clear_kind), true);
      break;
    }
    case Kind::kDynamic: {
      MarketConnection& connection = ConnectionOf(action.id);
      if (market_.FindKey(action.id, action.key) == nullptr) {
        throw ScenarioError("key: unknown Key \"" + action.key + "\"");
      }
      if (faults_.silent) break;
      std::string text = DynamicText(connection.id, action.key,
                                     FixedNumber(connection.date, 8) + " " + action.text);
      // Only subscribers of this Key, or of the whole ID, get the text, whereas Broadcast would
      // reach every logged-in session.
      for (auto& [id, session] : sessions_) {
        if (Wants(*session, connection.id, action.key)) SendText(*session, text);
      }
      break;
    }
    case Kind::kAlive:
      SendAlive();
      break;
    case Kind::kTick: {
      MarketConnection& connection = ConnectionOf(action.id);
      MarketKey* key = market_.FindKey(action.id, action.key);
      if (key == nullptr) throw ScenarioError("key: unknown Key \"" + action.key + "\"");
      Tick(connection, *key, action.count);
      break;
    }
    case Kind::kText:
      // Sent as it stands to every session, logged in or not, even while the silent switch is on.
      for (auto& [id, session] : sessions_) SendText(*session, action.text);
      break;
    case Kind::kDrop: {
      // Closing a link ends its session later (its read fails), so the list is copied first.
      std::vector<ISessionLink*> links;
      for (auto& [id, session] : sessions_) links.push_back(session->link);
      for (ISessionLink* link : links) link->Close();
      break;
    }
  }
}

void CSimCore::OnOrder(CSimSession& session, std::string_view contents) {
  ++stats_.orders_received;
  OrderRequest order;
  // A frame that is not a readable order has already been counted as received but gets no answer.
  if (!ParseOrder(contents, &order)) return;
  OrderReply reply = ReplyFor(scenario_.orders, order.api);
  if (reply.kind == OrderReply::Kind::kNone) return;
  auto [header, body] = BuildOrderAnswer(order, reply);
  Bytes frame = BinaryFrame(header, body);
  if (reply.delay_ms <= 0) {
    SendFrame(session, std::move(frame));
    ++stats_.orders_answered;
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(io_);
  order_timers_.insert(timer);
  timer->expires_after(std::chrono::milliseconds(reply.delay_ms));
  // The session may be gone when the delay ends, so the handler keeps its ID and looks it up
  // again; an answer with no session left is dropped and not counted.
  int session_id = session.id;
  // The handler holds the timer until it has run; the set lets Shutdown cancel it.
  timer->async_wait([this, timer, session_id,
                     frame = std::move(frame)](const boost::system::error_code& error) mutable {
    order_timers_.erase(timer);
    if (error || !running_) return;
    auto session = sessions_.find(session_id);
    if (session == sessions_.end()) return;
    SendFrame(*session->second, std::move(frame));
    ++stats_.orders_answered;
  });
}

// The request is counted and recorded before any switch or route is looked at, so refused and
// unknown ones show up too. A forced status overrides every route.
HttpAnswer CSimCore::OnHttp(const SimHttpRequest& request) {
  ++stats_.http_requests;
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  recorder_.Add({{"type", "http"},
                 {"method", request.method},
                 {"target", request.target},
                 {"headers", headers},
                 {"body", request.body}});
  if (faults_.http_status > 0) {
    HttpAnswer answer;
    answer.status = faults_.http_status;
    answer.body = "HTTP " + std::to_string(faults_.http_status);
    return answer;
  }
  auto route = routes_.find(std::string(TargetPath(request.target)));
  if (route == routes_.end()) {
    HttpAnswer answer;
    answer.status = 404;
    answer.body = "not found";
    return answer;
  }
  return route->second(request);
}

void CSimCore::AddHttpRoute(const std::string& path, HttpRoute route) {
  // A second route for the same path replaces the first, including the pull route set in the
  // constructor.
  routes_[path] = std::move(route);
}

}  // namespace msgproxy::sim
