/*
 * Changes, reports and queries the fault switches. A patch is worked into a copy of the current
 * switches, with each field defaulting to its present value, and the copy replaces the original
 * only once every check has passed. FaultsToJson writes the same field names that ApplyFaultPatch
 * reads, so a new switch belongs in both.
 */
#include "tools/sim/faults.h"

#include "crypto/text_codecs.h"
#include "tools/sim/json_fields.h"

namespace msgproxy::sim {

const char* SplitWritesName(SplitWrites split) {
  switch (split) {
    case SplitWrites::kNone:
      return "none";
    case SplitWrites::kByte:
      return "byte";
    case SplitWrites::kRandom:
      return "random";
  }
  // Reached only for a value outside the enum. The switch has no default, so a compiler can warn
  // when a new enumerator lacks a case.
  return "none";
}

void ApplyFaultPatch(const nlohmann::json& patch, const std::string& path, SimFaults* faults) {
  JsonFields fields(patch, path);
  // All edits and checks below work on this copy, so a throw halfway leaves the caller's switches
  // as they were. With {"gap":3,"http_status":42} the gap is already 3 in the copy when the status
  // is rejected, and neither reaches *faults.
  SimFaults next = *faults;
  next.close_after_frames =
      static_cast<int>(fields.Int("close_after_frames", next.close_after_frames, 0, 1000000000));
  next.close_mid_frame =
      static_cast<int>(fields.Int("close_mid_frame", next.close_mid_frame, 0, 1000000000));
  next.silent = fields.Bool("silent", next.silent);
  next.refuse_login = static_cast<int>(fields.Int("refuse_login", next.refuse_login, 0, 99));
  next.wrong_challenge_hash = fields.Bool("wrong_challenge_hash", next.wrong_challenge_hash);
  next.challenge_hash_case = fields.Bool("challenge_hash_case", next.challenge_hash_case);
  next.key_echo_case = fields.Bool("key_echo_case", next.key_echo_case);
  next.bad_checksum = fields.Bool("bad_checksum", next.bad_checksum);
  next.oversize_frame = fields.Bool("oversize_frame", next.oversize_frame);
  next.garbage = fields.Bool("garbage", next.garbage);
  // The default is the current mode's own name, so a patch without this field runs through the
  // comparisons and ends at the same mode. That needs SplitWritesName and the comparisons to spell
  // the modes alike.
  std::string split = fields.Text("split_writes", SplitWritesName(next.split_writes));
  if (split == "none") {
    next.split_writes = SplitWrites::kNone;
  } else if (split == "byte") {
    next.split_writes = SplitWrites::kByte;
  } else if (split == "random") {
    next.split_writes = SplitWrites::kRandom;
  } else {
    FailAt(fields.PathOf("split_writes"),
           "expected \"none\", \"byte\" or \"random\", got \"" + split + "\"");
  }
  next.gap = static_cast<int>(fields.Int("gap", next.gap, 0, 1000000));
  next.refuse_connections = fields.Bool("refuse_connections", next.refuse_connections);
  next.close_on_accept = fields.Bool("close_on_accept", next.close_on_accept);
  next.http_status = static_cast<int>(fields.Int("http_status", next.http_status, 0, 599));
  // The range check on the read still admits 1 to 99, which are no HTTP statuses: 0 (off) and 404
  // pass, 42 fails here.
  if (next.http_status != 0 && next.http_status < 100) {
    FailAt(fields.PathOf("http_status"), "must be 0 or an HTTP status of 100 to 599");
  }
  // The pairs hold pointers into the copy, so both page statuses get the same read and check as
  // http_status while *faults stays untouched.
  for (auto [name, status] :
       {std::pair<const char*, int*>{"http_connect_status", &next.http_connect_status},
        std::pair<const char*, int*>{"http_command_status", &next.http_command_status}}) {
    *status = static_cast<int>(fields.Int(name, *status, 0, 599));
    if (*status != 0 && *status < 100) {
      FailAt(fields.PathOf(name), "must be 0 or an HTTP status of 100 to 599");
    }
  }
  next.interim_continue = fields.Bool("interim_continue", next.interim_continue);
  next.pull_rc = fields.Bool("pull_rc", next.pull_rc);
  next.pull_data_delay_ms =
      static_cast<int>(fields.Int("pull_data_delay_ms", next.pull_data_delay_ms, 0, 600000));
  next.pull_data_overcount =
      static_cast<int>(fields.Int("pull_data_overcount", next.pull_data_overcount, 0, 1000000));
  next.pull_data_trickle_ms =
      static_cast<int>(fields.Int("pull_data_trickle_ms", next.pull_data_trickle_ms, 0, 60000));
  next.http_refuse_connections =
      fields.Bool("http_refuse_connections", next.http_refuse_connections);
  next.pull_refuse = fields.Text("pull_refuse", next.pull_refuse);
  // Each listed page is checked here because RefusesPullPage compares whole names: a misspelt page
  // would otherwise be accepted and then match no request.
  for (const std::string& page : SplitText(next.pull_refuse, ',')) {
    if (page != "all" && page != "conn.aspx" && page != "cmd.aspx" && page != "getdata.aspx" &&
        page != "logout.aspx") {
      FailAt(fields.PathOf("pull_refuse"),
             "expected \"all\" or pages of conn.aspx, cmd.aspx, getdata.aspx, logout.aspx "
             "joined by \",\", got \"" +
                 page + "\"");
    }
  }
  next.pull_delay_ms = static_cast<int>(fields.Int("pull_delay_ms", next.pull_delay_ms, 0, 600000));
  next.pull_split_frame = fields.Bool("pull_split_frame", next.pull_split_frame);
  next.pull_cut_body = fields.Bool("pull_cut_body", next.pull_cut_body);
  next.new_client_id = fields.Bool("new_client_id", next.new_client_id);
  next.bad_envelope = fields.Bool("bad_envelope", next.bad_envelope);
  // Comes after the last field is read and before the copy is stored, so that an error thrown here
  // also leaves *faults unchanged.
  fields.Finish();
  *faults = next;
}

nlohmann::json FaultsToJson(const SimFaults& faults) {
  // The split mode is written as its name, not its enum number, because that is the form
  // ApplyFaultPatch accepts. Switches that are off are written too, so a reader sees the full
  // state.
  return nlohmann::json{
      {"close_after_frames", faults.close_after_frames},
      {"close_mid_frame", faults.close_mid_frame},
      {"silent", faults.silent},
      {"refuse_login", faults.refuse_login},
      {"wrong_challenge_hash", faults.wrong_challenge_hash},
      {"challenge_hash_case", faults.challenge_hash_case},
      {"key_echo_case", faults.key_echo_case},
      {"bad_checksum", faults.bad_checksum},
      {"oversize_frame", faults.oversize_frame},
      {"garbage", faults.garbage},
      {"split_writes", SplitWritesName(faults.split_writes)},
      {"gap", faults.gap},
      {"refuse_connections", faults.refuse_connections},
      {"close_on_accept", faults.close_on_accept},
      {"http_status", faults.http_status},
      {"http_connect_status", faults.http_connect_status},
      {"http_command_status", faults.http_command_status},
      {"interim_continue", faults.interim_continue},
      {"pull_rc", faults.pull_rc},
      {"pull_data_delay_ms", faults.pull_data_delay_ms},
      {"pull_data_overcount", faults.pull_data_overcount},
      {"pull_data_trickle_ms", faults.pull_data_trickle_ms},
      {"http_refuse_connections", faults.http_refuse_connections},
      {"pull_refuse", faults.pull_refuse},
      {"pull_delay_ms", faults.pull_delay_ms},
      {"pull_split_frame", faults.pull_split_frame},
      {"pull_cut_body", faults.pull_cut_body},
      {"new_client_id", faults.new_client_id},
      {"bad_envelope", faults.bad_envelope},
  };
}

// Looks the page up in the comma-joined list. With "conn.aspx,getdata.aspx" the page
// "getdata.aspx" matches the second entry and "cmd.aspx" matches none; "all" matches at any
// position in the list. `page` must be the bare page name, without its path.
bool RefusesPullPage(const SimFaults& faults, std::string_view page) {
  for (const std::string& refused : SplitText(faults.pull_refuse, ',')) {
    if (refused == "all" || refused == page) return true;
  }
  return false;
}

}  // namespace msgproxy::sim
