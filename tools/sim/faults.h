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
  bool silent = false;                // no "D2" alives and no pushed data (answers still go)
  int refuse_login = 0;               // > 0: every login is answered with this result code
  bool wrong_challenge_hash = false;  // "SC" carries a hash the client cannot verify
  bool bad_checksum = false;          // every frame sent has its checksum byte off by one
  bool oversize_frame = false;        // every frame sent follows a 1100-byte text frame
  bool garbage = false;               // every frame sent follows bytes outside any frame
  SplitWrites split_writes = SplitWrites::kNone;
  int gap = 0;  // setting N > 0: the next N records of every Key are held but not pushed
  bool refuse_connections = false;  // the push port stops listening (connects are refused)
  int http_status = 0;              // > 0: every HTTP request is answered with this status
  bool pull_rc = false;             // every pull-data request is answered "RC99"
};

// Applies the fields of `patch` (a JSON object naming some of the switches above) to `faults`.
// `path` names the object in error messages. Throws ScenarioError (scenario.h) naming the field
// on an unknown name or a wrong type; `faults` is unchanged then.
void ApplyFaultPatch(const nlohmann::json& patch, const std::string& path, SimFaults* faults);

// The switches as a JSON object with every field (the control port's answer, the record).
nlohmann::json FaultsToJson(const SimFaults& faults);

const char* SplitWritesName(SplitWrites split);

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_FAULTS_H_
