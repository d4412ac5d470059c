#include "xml/xml_document.h"

#include <new>
#include <pugixml.hpp>
#include <utility>

namespace msgproxy {

namespace {

pugi::xml_node Node(XmlNode node) { return pugi::xml_node(node.get()); }

// Exactly one element and no text at the top level: what a DOM accepts as a document.
bool HasOneRootElement(const pugi::xml_document& doc) {
  int elements = 0;
  for (pugi::xml_node child : doc.children()) {
    switch (child.type()) {
      case pugi::node_element:
        ++elements;
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        return false;
      default:
        break;
    }
  }
  return elements == 1;
}

// The first element below `parent` that the name steps of `path` select, depth first, so
// that the first one found is the first in document order.
pugi::xml_node FindByPath(pugi::xml_node parent, std::string_view path) {
  size_t end = path.find('/');
  std::string_view name = path.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
  for (pugi::xml_node child : parent.children()) {
    if (child.type() != pugi::node_element || name != child.name()) continue;
    if (end == std::string_view::npos) return child;
    pugi::xml_node found = FindByPath(child, rest);
    if (found) return found;
  }
  return pugi::xml_node();
}

bool IsNameSteps(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view step = path.substr(start, end - start);
    if (step.empty()) return false;
    for (char c : step) {
      if (c == '*' || c == '[' || c == ']' || c == '@' || c == '(' || c == ')' || c == ':' ||
          c == ' ' || c == '|') {
        return false;
      }
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

XmlDocument::XmlDocument() : doc_(std::make_unique<pugi::xml_document>()) {}

XmlDocument::~XmlDocument() = default;

XmlNode XmlDocument::root() const { return XmlNode(doc_->internal_object()); }

void XmlDocument::Reset() { doc_->reset(); }

int32_t LoadXml(std::string_view text, XmlDocument* doc) {
  if (doc == nullptr) return 0;
  try {
    doc->Reset();
    // The text ends at its first NUL, as a C text would.
    text = text.substr(0, text.find('\0'));
    // Parsed as a fragment so that text outside the root element is kept, and refused below.
    pugi::xml_parse_result result = doc->impl().load_buffer(
        text.data(), text.size(), pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8);
    if (result && HasOneRootElement(doc->impl())) return 1;
    doc->Reset();
  } catch (...) {
    doc->Reset();
  }
  return 0;
}

XmlNode SelectElement(XmlNode node, std::string_view path) {
  if (node.none()) throw XmlError(E_POINTER, "SelectElement on no node");
  if (!IsNameSteps(path)) throw XmlError(kXmlBadPathStatus, "SelectElement path not supported");
  pugi::xml_node found = FindByPath(Node(node).root(), path.substr(1));
  return XmlNode(found.internal_object());
}

std::string GetAttrText(XmlNode element, const char* name) {
  pugi::xml_node node = Node(element);
  if (node.type() != pugi::node_element) throw XmlError(E_POINTER, "GetAttrText on no element");
  if (name == nullptr) throw XmlError(DISP_E_TYPEMISMATCH, "GetAttrText without a name");
  pugi::xml_attribute attribute = node.attribute(name);
  if (!attribute) throw XmlError(DISP_E_TYPEMISMATCH, "GetAttrText of a missing attribute");
  try {
    return attribute.value();
  } catch (const std::bad_alloc&) {
    throw XmlError(E_OUTOFMEMORY, "GetAttrText out of memory");
  }
}

bool GetNodeText(XmlNode node, std::string* out) {
  if (node.none() || out == nullptr) return false;
  pugi::xml_node top = Node(node);
  try {
    std::string text;
    // Walks the subtree in document order without recursion: documents may nest deeply.
    pugi::xml_node current = top;
    while (current) {
      if (current.type() == pugi::node_pcdata || current.type() == pugi::node_cdata) {
        text += current.value();
      }
      if (current.first_child()) {
        current = current.first_child();
        continue;
      }
      while (current != top && !current.next_sibling()) current = current.parent();
      if (current == top) break;
      current = current.next_sibling();
    }
    *out = std::move(text);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace msgproxy
