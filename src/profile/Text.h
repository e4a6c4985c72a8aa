// Text as the project's XML documents hold it: UTF-8, with markup escaped.
#pragma once

#include <string>
#include <string_view>

namespace vemro {

// Length of the well-formed UTF-8 sequence of two to four bytes at the start
// of `text`, or 0 (for ASCII too); `code` receives the character it encodes.
size_t decodeUtf8(std::string_view text, char32_t& code);

// Whether a character of two or more bytes is kept as it is by
// appendXmlText, which replaces those that XML does not allow or that a
// reader would take as control.
bool isShowable(char32_t code);

// The number of characters of a UTF-8 text, each byte that is not part of a
// well-formed sequence counting as one.
size_t utf8Length(std::string_view text);

// The number of bytes that the first `characters` characters of `text` take,
// counted as utf8Length counts them; all of it if it has fewer.
size_t utf8Offset(std::string_view text, size_t characters);

// Appends `text` as XML character data: markup characters as entities, tab,
// newline and carriage return as character references, and every other
// control character or byte that is not valid UTF-8 as U+FFFD.
void appendXmlText(std::string& out, std::string_view text);

// Appends `text` as UTF-8 that any reader takes: each ASCII byte as
// `ascii(out, byte)` writes it, each well-formed sequence of two or more
// bytes as it is, and each byte that is not part of one as U+FFFD.
template <typename Ascii>
void appendUtf8(std::string& out, std::string_view text, Ascii ascii) {
    while (!text.empty()) {
        const unsigned char c = static_cast<unsigned char>(text[0]);
        char32_t code = 0;
        size_t used = 1;
        if (c < 0x80) {
            ascii(out, static_cast<char>(c));
        } else if (size_t length = decodeUtf8(text, code)) {
            out.append(text.substr(0, length));
            used = length;
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD
        }
        text.remove_prefix(used);
    }
}

// Reads back into `out` character data as appendXmlText writes it; false if
// `text` holds anything it would not write (other references, markup, bytes
// it replaces).
bool readXmlText(std::string_view text, std::string& out);

}  // namespace vemro
