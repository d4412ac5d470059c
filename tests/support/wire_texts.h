// Builders of the server's command texts and pull answers, for tests that play the server.
#ifndef MSGPROXY_TESTS_SUPPORT_WIRE_TEXTS_H_
#define MSGPROXY_TESTS_SUPPORT_WIRE_TEXTS_H_

#include <string>
#include <vector>

namespace msgproxy::test {

// A field of `width` characters: text left-aligned and space-padded, numbers zero-padded.
std::string Field(const std::string& text, size_t width);
std::string Number(long long value, size_t width);

// "02": one pushed record of a full or instance item.
std::string TickText(const std::string& id, int date, int index, int version,
                     const std::string& key, const std::string& record, char mark = '0',
                     int third = 0);
// "04" (last = false) or "07" (last = true): an instance record.
std::string InstText(const std::string& id, int date, int version, const std::string& key,
                     const std::string& record, bool last = false);
// "01" new date, "03" new day and version, "05" clear.
std::string NewDateText(const std::string& id, int date);
std::string NewDayText(const std::string& id, int date, int version);
std::string ClearText(const std::string& id, int date, int kind);
// "SD": the dynamic message with tags 3 (ID), 4 (Key) and 2 (message), ENQ-terminated.
std::string DynamicText(const std::string& id, const std::string& key,
                        const std::string& message, bool terminated = true);

// The body of a kind 1 pull answer: the record block of `records` from index `first`.
std::string RecordsAnswer(const std::string& id, int date, int next_pull_seconds, int version,
                          int first, const std::string& key,
                          const std::vector<std::string>& records);
// The body of a kind 3 pull answer: the time window.
std::string WindowAnswer(const std::string& id, int start, int end);

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_WIRE_TEXTS_H_
