#include "transport/socket/connect_response.h"

#include <cstring>
#include <string_view>

#include "xml/xml_document.h"

namespace msgproxy {

namespace {

void DropFront(uint8_t* buffer, size_t* fill, size_t count) {
  if (count >= *fill) {
    *fill = 0;
    return;
  }
  std::memmove(buffer, buffer + count, *fill - count);
  *fill -= count;
}

// The offset of the first "\r\n\r\n" that at least one byte follows; npos when none.
size_t HeadEnd(const uint8_t* buffer, size_t fill) {
  for (size_t at = 0; at + 5 <= fill; ++at) {
    if (std::memcmp(buffer + at, "\r\n\r\n", 4) == 0) return at;
  }
  return std::string_view::npos;
}

// The /Result text of `line`, when it is an XML document that has one.
bool ResultText(std::string_view line, std::string* text) {
  XmlDocument document;
  if (!LoadXml(line, &document)) return false;
  try {
    XmlNode result = SelectElement(document.root(), "/Result");
    return result && GetNodeText(result, text);
  } catch (const XmlError&) {
    return false;
  }
}

}  // namespace

int32_t StatusOfLine(const char* line, size_t length) {
  std::string_view text(line, length);
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return 0;
  int64_t status = 0;
  for (size_t at = blank + 1; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') break;
    status = status * 10 + (c - '0');
    if (status > 999999) return 0;  // no status has that many digits
  }
  return static_cast<int32_t>(status);
}

ConnectResponseReader::Step ConnectResponseReader::Consume(uint8_t* buffer, size_t* fill,
                                                           std::string* command_cid) {
  while (!head_parsed_) {
    const size_t end = HeadEnd(buffer, *fill);
    if (end == std::string_view::npos) return Step::kNeedMore;
    const auto* head = reinterpret_cast<const char*>(buffer);
    const char* line_end =
        static_cast<const char*>(std::memchr(head, '\r', end + 1));  // end holds a '\r'
    status_ = StatusOfLine(head, static_cast<size_t>(line_end - head));
    if (status_ == kHttpContinue) {  // an interim response: the real one follows
      DropFront(buffer, fill, end + 4);
      continue;
    }
    if (status_ != kConnectOk) {
      *fill = 0;
      return Step::kRefused;
    }
    DropFront(buffer, fill, end + 4);  // the body now starts the buffer
    head_parsed_ = true;
  }
  if (!first_line_read_) {
    const std::string_view body(reinterpret_cast<const char*>(buffer), *fill);
    const size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) return Step::kNeedMore;
    std::string text;
    if (ResultText(body.substr(0, line_end), &text)) *command_cid = std::move(text);
    DropFront(buffer, fill, line_end + 2);
    first_line_read_ = true;
  }
  return Step::kFrames;
}

}  // namespace msgproxy
