/*
 * Pins down how an XML reader loads text, finds elements by path and reads text and attributes.
 * The tests parse into the fixture's one document, then pass its root to SelectElement and read
 * the node found with GetAttrText or GetNodeText. A later load in the same test replaces what an
 * earlier one left. Failures come in two styles: LoadXml and GetNodeText answer with a result,
 * while SelectElement and GetAttrText throw an XmlError that carries a status.
 */
#include "xml/xml_document.h"

#include <gtest/gtest.h>

#include <string>

namespace msgproxy {
namespace {

class XmlDocumentTest : public ::testing::Test {
 protected:
  XmlNode Load(std::string_view text) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(1, LoadXml(text, &doc_)) << text;
    return doc_.root();
  }
  std::string Text(XmlNode node) {
    // The start value tells a node with empty text from a call that never wrote its output.
    std::string text = "unset";
    EXPECT_TRUE(GetNodeText(node, &text));
    return text;
  }
  // Turns the thrown status into a return value; 0 means that the attribute was read without an
  // error.
  int32_t AttrStatus(XmlNode element, const char* name) {
    try {
      GetAttrText(element, name);
    } catch (const XmlError& e) {
      return e.status();
    }
    return 0;
  }

  XmlDocument doc_;
};

TEST_F(XmlDocumentTest, LoadAcceptsOneRootElementOnly) {
  struct Case {
    const char* text;
    int32_t loaded;
  };
  const Case kCases[] = {
      {"<?xml version=\"1.0\" encoding=\"gb2312\"?><Result Code=\"0\"/>", 1},
      {"<Result/>", 1},
      {"\r\n  <Result>x</Result>\r\n", 1},
      {"<!-- note --><Result/><?pi x?>", 1},
      {"<Result/><Result/>", 0},
      {"<Result/>tail", 0},
      {"", 0},
      {"   ", 0},
      {"<?xml version=\"1.0\"?>", 0},
      {"<Result>", 0},
      {"<Result></Response>", 0},
      {"text<Result/>", 0},
      {"<Result/><![CDATA[x]]>", 0},
      {"<Result a=\"1\" b/>", 0},
      {"plain text", 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.loaded, LoadXml(c.text, &doc_)) << c.text;
  }
  EXPECT_EQ(0, LoadXml("<Result/>", nullptr));
}

TEST_F(XmlDocumentTest, FailedLoadDropsTheOldDocument) {
  Load("<Result Code=\"0\"/>");
  EXPECT_EQ(0, LoadXml("<Result/><Result/>", &doc_));
  EXPECT_TRUE(SelectElement(doc_.root(), "/Result").none());
}

TEST_F(XmlDocumentTest, TextEndsAtItsFirstNul) {
  // The explicit length carries the NUL into the view: 9 + 1 + 8 = 18 characters. Reading stops at
  // the NUL, so the second root behind it does no harm, while "<Res" in the next line is left
  // unfinished and fails.
  EXPECT_EQ(1, LoadXml(std::string_view("<Result/>\0<Other/>", 18), &doc_));
  EXPECT_EQ(0, LoadXml(std::string_view("<Res\0ult/>", 10), &doc_));
}

TEST_F(XmlDocumentTest, SelectsTheFirstMatchInDocumentOrder) {
  XmlNode root = Load(
      "<Response Time=\"20240131-093000\">"
      "<Other><Data n=\"no\"/></Other>"
      "<Data n=\"1\"><ClientID>c1</ClientID></Data>"
      "<Data n=\"2\"><CtxKey>k2</CtxKey></Data>"
      "</Response>");
  XmlNode response = SelectElement(root, "/Response");
  ASSERT_FALSE(response.none());
  EXPECT_EQ("20240131-093000", GetAttrText(response, "Time"));
  XmlNode data = SelectElement(root, "/Response/Data");
  ASSERT_TRUE(data);
  // The Data inside Other comes first in the text but is not a child of Response, so the path
  // skips it.
  EXPECT_EQ("1", GetAttrText(data, "n"));
  // A path is absolute whichever node of the document it starts from.
  EXPECT_EQ("1", GetAttrText(SelectElement(data, "/Response/Data"), "n"));
  EXPECT_TRUE(SelectElement(root, "/Result").none());
  EXPECT_TRUE(SelectElement(root, "/Data").none());
  // The first Data has no CtxKey, so the search must go on to the second one instead of giving up
  // at the first match of each step.
  EXPECT_FALSE(SelectElement(root, "/Response/Data/CtxKey").none());
  EXPECT_EQ("k2", Text(SelectElement(root, "/Response/Data/CtxKey")));
}

TEST_F(XmlDocumentTest, SelectsTheInnerDocumentPaths) {
  XmlNode root = Load("<Data><ClientID>A1</ClientID><CtxKey>K:9</CtxKey></Data>");
  EXPECT_EQ("A1", Text(SelectElement(root, "/Data/ClientID")));
  EXPECT_EQ("K:9", Text(SelectElement(root, "/Data/CtxKey")));
}

TEST_F(XmlDocumentTest, SelectRefusesNoNodeAndUnsupportedPaths) {
  XmlNode root = Load("<Result/>");
  try {
    SelectElement(XmlNode(), "/Result");
    ADD_FAILURE() << "no error";
  } catch (const XmlError& e) {
    EXPECT_EQ(E_POINTER, e.status());
  }
  // Paths are plain absolute steps such as "/Response/Data". Relative, empty, trailing-slash,
  // wildcard, index and attribute forms throw instead of returning no node.
  for (const char* path :
       {"", "/", "Result", "//Result", "/Result/", "/*", "/Result[1]", "/Result/@Code"}) {
    try {
      SelectElement(root, path);
      ADD_FAILURE() << path;
    } catch (const XmlError& e) {
      EXPECT_EQ(kXmlBadPathStatus, e.status()) << path;
    }
  }
}

TEST_F(XmlDocumentTest, AttributesTellMissingFromEmpty) {
  XmlNode result = SelectElement(Load("<Result Code=\"\" SID=\"a&amp;b\"/>"), "/Result");
  EXPECT_EQ("", GetAttrText(result, "Code"));
  EXPECT_EQ("a&b", GetAttrText(result, "SID"));
  EXPECT_EQ(DISP_E_TYPEMISMATCH, AttrStatus(result, "ErrCode"));
  // Names are case-sensitive, and a null name counts as a missing attribute. A missing node or the
  // document root, which is no element, gives E_POINTER instead.
  EXPECT_EQ(DISP_E_TYPEMISMATCH, AttrStatus(result, "code"));
  EXPECT_EQ(DISP_E_TYPEMISMATCH, AttrStatus(result, nullptr));
  EXPECT_EQ(E_POINTER, AttrStatus(XmlNode(), "Code"));
  EXPECT_EQ(E_POINTER, AttrStatus(doc_.root(), "Code"));
}

TEST_F(XmlDocumentTest, NodeTextJoinsAllDescendantsInDocumentOrder) {
  XmlNode root = Load("<Result>ab<b>cd<i>ef</i></b><![CDATA[<gh>]]>ij<!-- no --></Result>");
  // Joined from "ab", "cd", "ef", "<gh>" and "ij": CDATA counts as literal text and the comment is
  // left out.
  EXPECT_EQ("abcdef<gh>ij", Text(SelectElement(root, "/Result")));
  EXPECT_EQ("abcdef<gh>ij", Text(root));
  Load("<Result Code=\"0\"/>");
  EXPECT_EQ("", Text(SelectElement(doc_.root(), "/Result")));
  std::string kept = "kept";
  EXPECT_FALSE(GetNodeText(XmlNode(), &kept));
  // A failed call leaves the caller's string untouched.
  EXPECT_EQ("kept", kept);
  EXPECT_FALSE(GetNodeText(doc_.root(), nullptr));
}

TEST_F(XmlDocumentTest, EightBitTextPassesThroughUnchanged) {
  // The byte 0xff cannot occur in UTF-8, so this holds only if the reader neither validates nor
  // converts, whatever encoding the declaration names.
  const std::string kText = "\xc4\xe3\xba\xc3 \xe9\x80\x9a \xff";
  XmlNode root = Load("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Result Code=\"" + kText +
                      "\">" + kText + "</Result>");
  XmlNode result = SelectElement(root, "/Result");
  EXPECT_EQ(kText, GetAttrText(result, "Code"));
  EXPECT_EQ(kText, Text(result));
}

TEST_F(XmlDocumentTest, DeepDocumentsAreRead) {
  std::string text;
  // At 100000 levels, code that recursed once per level could exhaust the stack, so loading, text
  // reading and cleanup must all cope with this depth.
  for (int i = 0; i < 100000; ++i) text += "<a>";
  text += "x";
  for (int i = 0; i < 100000; ++i) text += "</a>";
  XmlNode root = Load(text);
  EXPECT_EQ("x", Text(root));
  EXPECT_TRUE(SelectElement(root, "/a/a/a").get() != nullptr);
}

}  // namespace
}  // namespace msgproxy
