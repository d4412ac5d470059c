// The result line of an HTTP reply as the transports read it: load, select "/Result", read
// "Code" and "SID" and the text, every error caught. Never crashes, leaks or hangs.
#include <cstdint>
#include <string>
#include <string_view>

#include "xml/xml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  msgproxy::XmlDocument doc;
  try {
    if (msgproxy::LoadXml(text, &doc) != 1) return 0;
    msgproxy::XmlNode result = msgproxy::SelectElement(doc.root(), "/Result");
    std::string body;
    msgproxy::GetNodeText(doc.root(), &body);
    if (result.none()) return 0;
    std::string code = msgproxy::GetAttrText(result, "Code");
    std::string sid = msgproxy::GetAttrText(result, "SID");
    msgproxy::GetNodeText(result, &body);
  } catch (...) {
  }
  return 0;
}
