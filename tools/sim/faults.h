// The simulator's fault switches: what it does wrong on purpose, set from a scenario, a
// scripted event, the control port or the in-process API.
#ifndef MSGPROXY_TOOLS_SIM_FAULTS_H_
#define MSGPROXY_TOOLS_SIM_FAULTS_H_

#include <nlohmann/json.hpp>
#include <string>

namespace msgproxy::sim {

// How the push connections cut what they write.
enum class SplitWrites {
  kNone,    // one write per frame
  kByte,    // one write per byte
  kRandom,  // each frame cut at seeded random points
};

struct SimFaults {
  int close_after_frames = 0;         // > 0: a connection closes after sending this many frames
  int close_mid_frame = 0;            // > 0: a connection writes half of its Nth frame and closes
  bool silent = false;                // no "D2" alives and no pushed data (answers still go)
  int refuse_login = 0;               // > 0: every login is answered with this result code
  bool wrong_challenge_hash = false;  // "SC" carries a hash the client cannot verify
  bool challenge_hash_case = false;   // "SC" carries its hash with the letters' case swapped
  bool key_echo_case = false;         // "D1" echoes the access key with the letters' case swapped
  bool bad_checksum = false;          // every frame sent has its checksum byte off by one
  bool oversize_frame = false;        // every frame sent follows a 1100-byte text frame
  bool garbage = false;               // every frame sent follows bytes outside any frame
  SplitWrites split_writes = SplitWrites::kNone;
  int gap = 0;  // setting N > 0: the next N records of every Key are held but not pushed
  bool refuse_connections = false;  // the push port stops listening (connects are refused)
  bool close_on_accept = false;     // every push connection is closed before anything is written
  int http_status = 0;              // > 0: every HTTP request is answered with this status
  int http_connect_status = 0;      // > 0: "/hpsvrmsg/conn.aspx" is answered with this status
  int http_command_status = 0;      // > 0: "/hpsvrmsg/cmd.aspx" is answered with this status
  bool interim_continue = false;    // the connect page's 200 follows a "100 Continue" head
  bool pull_rc = false;             // every pull-data request is answered "RC99"
  int pull_data_delay_ms = 0;       // > 0: every pull-data answer is written this late
  int pull_data_overcount = 0;      // > 0: record answers declare this many more records than
                                    // they carry
  int pull_data_trickle_ms = 0;     // > 0: every pull-data answer leaves a few bytes at a time,
                                    // this long after each piece
  bool http_refuse_connections = false;  // the HTTP port stops listening (connects are refused)
  // The pull channels' pages ("/HttpPull/..." and "/MsgPull/..."):
  // refused result lines (Code / ErrCode 1) on these pages: "conn.aspx", "cmd.aspx",
  // "getdata.aspx", "logout.aspx" joined by ",", or "all"; empty: none.
  std::string pull_refuse;
  int pull_delay_ms = 0;          // > 0: every pull page answers this late
  bool pull_split_frame = false;  // a poll answer ends inside its last frame; the rest follows
  bool pull_cut_body = false;     // a poll answer with data breaks off halfway (connection closed)
  bool new_client_id = false;     // every message pull answer carries a new ClientID
  bool bad_envelope = false;      // message pull answers carry data encrypted under another key
};

// Whether `faults` refuse the pull page `page` ("getdata.aspx", ...).
bool RefusesPullPage(const SimFaults& faults, std::string_view page);

// Applies the fields of `patch` (a JSON object naming some of the switches above) to `faults`.
// `path` names the object in error messages. Throws ScenarioError (scenario.h) naming the field
// on an unknown name or a wrong type; `faults` is unchanged then.
void ApplyFaultPatch(const nlohmann::json& patch, const std::string& path, SimFaults* faults);

// The switches as a JSON object with every field (the control port's answer, the record).
nlohmann::json FaultsToJson(const SimFaults& faults);

const char* SplitWritesName(SplitWrites split);

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_FAULTS_H_
