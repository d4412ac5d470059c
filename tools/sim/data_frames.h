// The command texts the simulator sends: login results and challenge, alives, data commands and
// dynamic messages. Pure functions; the caller wraps the text in a frame.
//
// Fixed-width fields: an ID is 8 characters, padded with blanks on the right; numbers are
// decimal, zero-padded to their width.
#ifndef MSGPROXY_TOOLS_SIM_DATA_FRAMES_H_
#define MSGPROXY_TOOLS_SIM_DATA_FRAMES_H_

#include <string>
#include <string_view>

namespace msgproxy::sim {

// `value` zero-padded to `width` digits (wider values are written whole; negative ones as 0).
std::string FixedNumber(long long value, int width);
// `id` padded with blanks to 8 characters (cut to 8).
std::string FixedId(std::string_view id);

// "D1": two-digit result code, then the access key as received.
std::string LoginResultText(int code, std::string_view key_echo);
// "SC": "version;server time;encrypted phrase;hash".
std::string ChallengeText(int version, std::string_view server_time,
                          std::string_view encrypted_phrase, std::string_view hash);
// "SR": "version;server time;code".
std::string LoginNewResultText(int version, std::string_view server_time, int code);
// "D2" and the six characters hhmmss.
std::string AliveText(std::string_view hhmmss);

// "01": new date.
std::string NewDateText(std::string_view id, int date);
// "02": one record of a full Key; `third` is the record's time of day (hhmmss); mark '0'
// notifies the host, '1' stores silently.
std::string TickText(std::string_view id, int date, int index, int third, int version,
                     std::string_view key, std::string_view record, char mark = '0');
// "03": new day and version.
std::string NewDayText(std::string_view id, int date, int version);
// "04" (or "07" with `last`): one record of an instance Key.
std::string InstText(bool last, std::string_view id, int date, int version, std::string_view key,
                     std::string_view record);
// "05": clear, `kind` one digit.
std::string ClearText(std::string_view id, int date, int kind);
// "SD": tag 3 the ID, tag 4 the Key, tag 2 the message, each tag and value joined by ACK
// (0x06), the fields by BEL (0x07), ENQ (0x05) after the last.
std::string DynamicText(std::string_view id, std::string_view key, std::string_view message);

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_DATA_FRAMES_H_
