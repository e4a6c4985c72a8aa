#include "Text.h"

namespace vemro {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// The bytes of the character at the start of `text`: a whole sequence, or one byte.
size_t characterBytes(std::string_view text) {
    char32_t ignored = 0;
    size_t length = decodeUtf8(text, ignored);
    return length ? length : 1;
}

}  // namespace

// Characters that XML does not allow or that a reader would take as control.
bool isShowable(char32_t code) { return !(code >= 0x80 && code <= 0x9F) && code != 0xFFFE && code != 0xFFFF; }

size_t decodeUtf8(std::string_view text, char32_t& code) {
    if (text.empty()) return 0;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    size_t length;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) return 0;
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    bool overlong = code < smallest[length];
    bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return overlong || surrogate || code > 0x10FFFF ? 0 : length;
}

size_t utf8Length(std::string_view text) {
    size_t characters = 0;
    for (size_t at = 0; at < text.size(); at += characterBytes(text.substr(at))) ++characters;
    return characters;
}

size_t utf8Offset(std::string_view text, size_t characters) {
    size_t at = 0;
    for (; at < text.size() && characters > 0; --characters) at += characterBytes(text.substr(at));
    return at;
}

namespace {

struct Escape {
    char byte;
    std::string_view text;
};

// What appendXmlText writes for each byte it does not keep as it is.
constexpr Escape ESCAPES[] = {{'&', "&amp;"}, {'<', "&lt;"},  {'>', "&gt;"},   {'"', "&quot;"},
                              {'\'', "&apos;"}, {'\t', "&#9;"}, {'\n', "&#10;"}, {'\r', "&#13;"}};

const Escape* escapeOf(char byte) {
    for (const Escape& escape : ESCAPES)
        if (escape.byte == byte) return &escape;
    return nullptr;
}

// Printable ASCII that needs no escape.
bool isKept(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '>' && c != '"' && c != '\''; }

// Moves the run of kept bytes at the start of `text` to `out` whole: most
// text is such a run, and one append of it costs a fraction of one per byte.
void moveKeptRun(std::string& out, std::string_view& text) {
    size_t kept = 0;
    while (kept < text.size() && isKept(static_cast<unsigned char>(text[kept]))) ++kept;
    out.append(text.substr(0, kept));
    text.remove_prefix(kept);
}

}  // namespace

void appendXmlText(std::string& out, std::string_view text) {
    for (;;) {
        moveKeptRun(out, text);
        if (text.empty()) return;
        unsigned char c = static_cast<unsigned char>(text[0]);
        size_t used = 1;
        char32_t code = 0;
        if (const Escape* escape = escapeOf(static_cast<char>(c))) {
            out += escape->text;
        } else if (size_t length = c >= 0x80 ? decodeUtf8(text, code) : 0) {
            // A whole character: kept, or replaced once if it cannot be shown.
            out.append(isShowable(code) ? text.substr(0, length) : REPLACEMENT);
            used = length;
        } else {
            out += REPLACEMENT;  // one for each byte that is not UTF-8, and each control byte
        }
        text.remove_prefix(used);
    }
}

bool readXmlText(std::string_view text, std::string& out) {
    out.clear();
    for (;;) {
        moveKeptRun(out, text);
        if (text.empty()) return true;
        size_t used = 0;
        char32_t code = 0;
        if (text[0] == '&') {
            for (const Escape& escape : ESCAPES)
                if (text.starts_with(escape.text)) {
                    out += escape.byte;
                    used = escape.text.size();
                    break;
                }
        } else if (size_t length = decodeUtf8(text, code); length > 0 && isShowable(code)) {
            out.append(text.substr(0, length));
            used = length;
        }
        if (used == 0) return false;
        text.remove_prefix(used);
    }
}

}  // namespace vemro
