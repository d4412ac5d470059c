/*
 * Escapes 8-bit text into JSON string literals and assembles one JSON object, member by member, in
 * a single string. The escaping appends to a buffer its caller passes, so the builder writes names
 * and values straight into its own text. Each adder first calls Name, which places the comma, the
 * quoted name and the colon, then appends its value and returns the builder for chaining. Finish
 * adds the closing brace and moves the text out, so it has to be the last call.
 */
#include "host/json_line.h"

namespace msgproxy::host {
namespace {

// The length of the valid UTF-8 sequence at `text[i]`, or 0 when the bytes there are not one
// (overlong forms, surrogates and code points above U+10FFFF are not valid).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length;
  uint32_t code;
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII characters.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // Tested before the continuation bytes are read, so a sequence cut off by the end of the text
  // counts as invalid.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3f);
  }
  // The lead byte alone does not rule these out: e0 80 80 decodes to 0 and ed a0 80 to 0xd800, and
  // both are rejected here.
  if (length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) return 0;
  if (length == 4 && (code < 0x10000 || code > 0x10ffff)) return 0;
  return length;
}

void AppendUnicodeEscape(std::string* out, unsigned char value) {
  static const char kHex[] = "0123456789abcdef";
  out->append("\\u00");
  out->push_back(kHex[value >> 4]);
  out->push_back(kHex[value & 15]);
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view text) {
  out->push_back('"');
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t length = Utf8SequenceLength(text, i);
      if (length == 0) {
        AppendUnicodeEscape(out, c);
        ++i;
      } else {
        out->append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          AppendUnicodeEscape(out, c);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out->push_back('"');
}

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(&out, text);
  return out;
}

CJsonLine::CJsonLine() : text_("{") {}

void CJsonLine::Name(std::string_view name) {
  if (!first_) text_.push_back(',');
  first_ = false;
  AppendJsonString(&text_, name);
  text_.push_back(':');
}

CJsonLine& CJsonLine::Str(std::string_view name, std::string_view value) {
  Name(name);
  AppendJsonString(&text_, value);
  return *this;
}

CJsonLine& CJsonLine::Int(std::string_view name, int64_t value) {
  Name(name);
  text_ += std::to_string(value);
  return *this;
}

CJsonLine& CJsonLine::Bool(std::string_view name, bool value) {
  Name(name);
  text_ += value ? "true" : "false";
  return *this;
}

CJsonLine& CJsonLine::Raw(std::string_view name, std::string_view json) {
  Name(name);
  text_.append(json);
  return *this;
}

std::string CJsonLine::Finish() {
  text_.push_back('}');
  return std::move(text_);
}

}  // namespace msgproxy::host
