// The pull-data service: the answers to "/v1.qelmsg?x=<kind>&..." requests, read from the
// market. Pure functions over texts; the HTTP server around them lives elsewhere.
//
//   kind 1  a=ID b=date c=Key d=version e=first f=count (0: all)  ->  the record block
//   kind 2  a=ID b=date c=version d=first                           ->  ID, date, version
//   kind 3  a=ID                                                    ->  the time window
//
// An unknown ID or Key, a malformed request or an unknown kind is answered "RC<nn> <reason>".
#ifndef MSGPROXY_TOOLS_SIM_PULL_DATA_H_
#define MSGPROXY_TOOLS_SIM_PULL_DATA_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/http_server.h"
#include "tools/sim/market.h"

namespace msgproxy::sim {

inline constexpr std::string_view kPullDataPath = "/v1.qelmsg";
// The piece of a trickled answer (HttpAnswer::trickle_ms).
inline constexpr size_t kTrickleBytes = 8;

struct HttpAnswer {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  int delay_ms = 0;       // > 0: nothing of the answer is written before this
  int trickle_ms = 0;     // > 0: the answer leaves kTrickleBytes at a time, this long after each
  bool cut_body = false;  // the head announces the whole body, half of it follows, then the
                          // connection closes
  // Bytes written as the response's head instead of a composed one (then `status` and
  // `content_type` are not used).
  std::optional<std::string> raw_head;
  // A body streamed for as long as the stream lives (`body` is not used).
  std::shared_ptr<httpd::CHttpStream> stream;
};

// Percent-decoding ("%41" -> "A", "+" kept as it is); a broken escape is kept literally.
std::string PercentDecode(std::string_view text);
// The query of a request target ("/path?a=1&b=2") as decoded name/value pairs; a later pair of
// the same name replaces an earlier one.
std::map<std::string, std::string> ParseQuery(std::string_view target);
// The path of a request target (the part before "?").
std::string_view TargetPath(std::string_view target);

// Answers one pull-data request. `pull_seconds` is the "seconds to the next pull" of kind 1
// answers. Kind 1: the client's date and version must be the market's, else the answer starts
// over at index 1 with every record (the client restarts its series on a new date or version).
HttpAnswer AnswerPullData(const CMarket& market, std::string_view target, int pull_seconds);

// Makes a kind 1 answer (a record block) declare `extra` more records than it carries; any
// other answer is left as it is.
void OvercountRecordAnswer(int extra, HttpAnswer* answer);

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_PULL_DATA_H_
