/*
 * Judges the result line of a reply, takes the SID and CID from a connect reply, and checks or
 * escapes values bound for a URL or an XML text. CheckResult and ParseConnectResult share one
 * reader and one rule for the Code, so they refuse the same lines before the connect values are
 * looked at. FindCrLf finds where a head made of lines ends.
 */
#include "transport/http/pull_result.h"

#include <cstring>

#include "xml/xml_document.h"

namespace msgproxy {

namespace {

// Reads the Code of "/Result" into `code`; false when the line is refused before the Code
// can be judged (too long, not loadable, no element, no attribute, any XML error).
bool ReadResult(std::string_view line, XmlDocument* doc, XmlNode* result, std::string* code) {
  // The document and the element belong to the caller, so that ParseConnectResult can go on
  // reading the same element after the Code.
  if (line.size() > kMaxResultLine) return false;
  try {
    if (LoadXml(line, doc) != 1) return false;
    *result = SelectElement(doc->root(), "/Result");
    if (result->none()) return false;
    *code = GetAttrText(*result, "Code");
    return true;
  } catch (...) {
    return false;
  }
}

bool Accepted(const std::string& code) { return code.empty() || code == "0"; }

bool IsUrlByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating NUL of its string, so a zero byte must be ruled out first.
  return c != '\0' && std::strchr("-._~!$'()*,;:@/", c) != nullptr;
}

}  // namespace

int32_t CheckResult(std::string_view line) {
  XmlDocument doc;
  XmlNode result;
  std::string code;
  return ReadResult(line, &doc, &result, &code) && Accepted(code) ? 1 : 0;
}

int32_t ParseConnectResult(std::string_view line, std::string* sid, std::string* cid) {
  sid->clear();
  cid->clear();
  XmlDocument doc;
  XmlNode result;
  std::string code;
  if (!ReadResult(line, &doc, &result, &code) || !Accepted(code)) return 0;
  try {
    *sid = GetAttrText(result, "SID");
  } catch (...) {
    return 0;
  }
  std::string text;
  // The empty check is needed because IsUrlValue accepts an empty text. The SID stays set on this
  // return.
  if (!GetNodeText(result, &text) || text.empty() || !IsUrlValue(text)) return 0;
  *cid = std::move(text);
  return 1;
}

bool IsUrlValue(std::string_view value) {
  for (unsigned char c : value) {
    if (!IsUrlByte(c)) return false;
  }
  return true;
}

bool IsXmlText(std::string_view value) {
  // The length 3 is given because a view made from the bare literal would stop before its NUL.
  return value.find_first_of(std::string_view("<&\0", 3)) == std::string_view::npos;
}

std::string EncodeUrlValue(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (unsigned char c : value) {
    if (IsUrlByte(c)) {
      encoded += static_cast<char>(c);
    } else {
      // '=' is 0x3D: the high half 3 and the low half 13 give "%3D".
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}

std::string EscapeXmlText(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    switch (c) {
      // One pass over the input, so the '&' of an entity just written is not escaped again.
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
        break;
    }
  }
  return escaped;
}

size_t FindCrLf(const uint8_t* data, size_t length, int n) {
  int seen = 0;
  // Written as i + 1 < length because length - 1 would wrap for empty data.
  for (size_t i = 0; i + 1 < length; ++i) {
    if (data[i] == '\r' && data[i + 1] == '\n') {
      if (++seen == n) return i;
      // Steps over the LF. In "a\r\n\r\n" the pairs are at 1 and 3, so n = 2 gives 3.
      ++i;
    }
  }
  return length;
}

}  // namespace msgproxy
