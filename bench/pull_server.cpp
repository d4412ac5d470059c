/*
 * Builds fixed-width text answers and serves them over HTTP from a child process. The parent side
 * starts this binary again with the record count and length as arguments, then reads one line of
 * output to learn the port. The child side prepares its data, starts the server, prints that port
 * and then waits for its input to end.
 */
#include "pull_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "bench_support.h"
#include "httpd/http_server.h"

namespace msgproxy::bench {

namespace {

std::string Padded(const std::string& text, size_t width) {
  std::string field = text.substr(0, width);
  field.resize(width, ' ');
  return field;
}

// The width is a minimum: Digits(60, 4) gives "0060", but a value with more digits widens the
// field and shifts what follows it.
std::string Digits(long long value, int width) {
  char text[32];
  std::snprintf(text, sizeof(text), "%0*lld", width, value);
  return text;
}

// The value of query parameter `name` in `target`, or "".
std::string QueryValue(const std::string& target, const std::string& name) {
  // The leading '&' keeps a name from matching the tail of a longer one; a parameter directly
  // after '?' is not found.
  const std::string needle = "&" + name + "=";
  const size_t at = target.find(needle);
  if (at == std::string::npos) return std::string();
  const size_t from = at + needle.size();
  const size_t to = target.find('&', from);
  return target.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

}  // namespace

std::string RecordsBody(const std::string& id, const std::string& key, int32_t date, size_t count,
                        size_t length) {
  std::string body = Padded(id, 8) + Digits(date, 8) + Digits(kNextPullSeconds, 4) + Digits(0, 4) +
                     Digits(1, 8) + Digits(static_cast<long long>(count), 8) +
                     Digits(static_cast<long long>(key.size()), 4) + key;
  body.reserve(body.size() + count * (12 + length));
  // At least 8 bytes, so that the index copied over the front fits; the length field below is
  // taken from the resulting size.
  std::string record(std::max<size_t>(length, 8), 'r');
  for (size_t i = 0; i < count; ++i) {
    std::string number = Digits(static_cast<long long>(i + 1), 8);
    std::memcpy(record.data(), number.data(), number.size());
    body += Padded("", 8);
    body += Digits(static_cast<long long>(record.size()), 4);
    body += record;
  }
  return body;
}

PullServerProcess::PullServerProcess(size_t records, size_t length) {
  child_ = std::make_unique<BenchChild>(
      std::vector<std::string>{"--pull-server", std::to_string(records), std::to_string(length)});
  std::string line;
  // Blocks until the child prints its port; on a failed start or a timeout port_ stays 0.
  if (child_->started() && child_->ReadLine(&line, std::chrono::seconds(30))) {
    port_ = std::atoi(line.c_str());
  }
}

int RunPullServer(int argc, char** argv) {
  BindToParent();
  const size_t records = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  const size_t length = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 60;
  const int32_t date = Today();
  // Built once before the server starts, so a request for the big Key costs a copy, not 100,000
  // formatted records.
  const std::string big = RecordsBody(kBenchId, kBigKey, date, kBigRecords, length);
  httpd::HttpServerOptions options;
  options.threads = 2;
  httpd::CHttpServer server(
      [&](const httpd::HttpRequest& request) {
        httpd::HttpResponse response;
        const std::string& target = request.target;
        const std::string id = QueryValue(target, "a");
        if (target.find("x=3") != std::string::npos) {
          response.body = Padded(id, 8) + Digits(1, 4) + Digits(2359, 4);
        } else if (target.find("x=1") != std::string::npos) {
          const std::string key = QueryValue(target, "c");
          response.body = key == kBigKey ? big : RecordsBody(id, key, date, records, length);
        } else {
          response.body = "RC01";
        }
        return response;
      },
      options);
  if (!server.Start()) return 1;
  // std::endl flushes, which the parent needs because it is waiting for this line.
  std::cout << server.port() << std::endl;
  WaitForInputEnd(std::chrono::hours(24));
  server.Stop();
  return 0;
}

}  // namespace msgproxy::bench
