// The module's thin reading layer over the XML parser (pugixml): load a server's small
// document from text, select an element by a simple absolute path ("/Result",
// "/Response/Data"), read an attribute, read a node's text. Texts are 8-bit and pass through
// unchanged. Nothing here logs; the readers of the transports treat any XmlError as a refused
// reply.
#ifndef MSGPROXY_XML_XML_DOCUMENT_H_
#define MSGPROXY_XML_XML_DOCUMENT_H_

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pugi {
class xml_document;
struct xml_node_struct;
}  // namespace pugi

namespace msgproxy {

// Statuses carried by XmlError.
// An element that is none was used.
inline constexpr int32_t E_POINTER = static_cast<int32_t>(0x80004003u);
// Memory ran out.
inline constexpr int32_t E_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);
// The attribute asked for is missing: there is no text to give.
inline constexpr int32_t DISP_E_TYPEMISMATCH = static_cast<int32_t>(0x80020005u);
// The path is not one this layer selects (not "/Name" steps); the value of E_INVALIDARG.
inline constexpr int32_t kXmlBadPathStatus = static_cast<int32_t>(0x80070057u);

// The error of a failed selection or reading; status() tells which.
class XmlError : public std::runtime_error {
 public:
  XmlError(int32_t status, const char* what) : std::runtime_error(what), status_(status) {}
  int32_t status() const { return status_; }

 private:
  int32_t status_;
};

// A node of a document (the document itself or an element) or none; a handle that does not
// own anything and is valid while its XmlDocument lives and is not reloaded.
class XmlNode {
 public:
  XmlNode() = default;
  explicit XmlNode(pugi::xml_node_struct* node) : node_(node) {}
  bool none() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }
  pugi::xml_node_struct* get() const { return node_; }

 private:
  pugi::xml_node_struct* node_ = nullptr;
};

// One loaded document, owned by its caller; used by one thread at a time.
class XmlDocument {
 public:
  XmlDocument();
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // The document node (holds nothing usable when the last LoadXml failed).
  XmlNode root() const;
  // Drops what the document holds.
  void Reset();
  // The parser's document, for this layer only.
  pugi::xml_document& impl() { return *doc_; }

 private:
  std::unique_ptr<pugi::xml_document> doc_;
};

// Drops what `doc` held, then parses `text` (no validation, bytes taken as they are). Returns 1
// when `text` is one well-formed document with exactly one root element, else 0 (also for an
// empty text or a null `doc`); never throws.
int32_t LoadXml(std::string_view text, XmlDocument* doc);

// The first element, in document order, that the absolute `path` ("/A", "/A/B", ...) selects
// below the document of `node`; none when nothing matches. Throws XmlError: E_POINTER when
// `node` is none, kXmlBadPathStatus for a path that is not "/Name" steps.
XmlNode SelectElement(XmlNode node, std::string_view path);

// The text of the attribute `name` of `element` ("" for an empty one). Throws XmlError:
// E_POINTER when `element` is none or not an element, DISP_E_TYPEMISMATCH when the attribute
// is missing, E_OUTOFMEMORY when memory runs out.
std::string GetAttrText(XmlNode element, const char* name);

// The text of `node` and all its descendants joined in document order into `*out`. Returns
// false (out unchanged) when `node` is none, `out` is null or memory runs out.
bool GetNodeText(XmlNode node, std::string* out);

}  // namespace msgproxy

#endif  // MSGPROXY_XML_XML_DOCUMENT_H_
