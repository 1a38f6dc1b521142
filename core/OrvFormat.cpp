/*
 * Builds messages from templates, swaps macros for values and makes text fit to print. All three
 * functions read their input from left to right into a new string and do not scan inserted values
 * again, so a "%" or a macro inside a value stays plain text.
 */
#include "core/OrvFormat.h"


namespace orvfmt {

std::string FormatList(std::string_view tmpl, const std::string_view* args, size_t count) {
    size_t size = tmpl.size();
    for (size_t i = 0; i < count; ++i) size += args[i].size();
    std::string out;
    out.reserve(size);
    size_t next = 0;
    for (size_t at = 0; at < tmpl.size();) {
        // The text up to the next "%" goes as it is.
        size_t mark = tmpl.find('%', at);
        if (mark == std::string_view::npos) mark = tmpl.size();
        out.append(tmpl, at, mark - at);
        at = mark;
        if (at >= tmpl.size()) break;
        if (at + 1 < tmpl.size()) {
            const char kind = tmpl[at + 1];
            if (kind == '%') {
                out += '%';
                at += 2;
                continue;
            }
            // "%s", "%d" and "%u" are treated alike, since the arguments arrive as finished text.
            // Once they run out, the "%" is copied below and the letter follows as plain text:
            // "%s-%s" with only "a" gives "a-%s".
            if ((kind == 's' || kind == 'd' || kind == 'u') && next < count) {
                out.append(args[next++]);
                at += 2;
                continue;
            }
        }
        out += '%';
        ++at;
    }
    return out;
}

} // namespace orvfmt

std::string ReplaceMacro(const std::string& text, const std::string& macro, const std::string& value) {
    // An empty macro would be found at every position without moving pos forward, and the loop
    // would not end.
    if (macro.empty()) return text;
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(macro, pos)) != std::string::npos; pos = hit + macro.size())
        out.append(text, pos, hit - pos).append(value);
    out.append(text, pos, std::string::npos);
    return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i] that is no C1 control, or 0.
size_t Utf8Length(const std::string& text, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = at(i);
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (len == 0 || i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k)
        if ((at(i + k) & 0xC0) != 0x80) return 0;
    if (c == 0xC2 && at(i + 1) < 0xA0) return 0;           // U+0080..U+009F
    if (c == 0xE0 && at(i + 1) < 0xA0) return 0;           // overlong
    if (c == 0xED && at(i + 1) >= 0xA0) return 0;          // surrogates
    if (c == 0xF0 && at(i + 1) < 0x90) return 0;           // overlong
    if (c == 0xF4 && at(i + 1) >= 0x90) return 0;          // beyond U+10FFFF
    return len;
}

} // namespace

std::string PrintableText(const std::string& text, bool keepLineBreaks) {
    static const char hex[] = "0123456789abcdef";
    std::string r;
    r.reserve(text.size());
    const size_t n = text.size();
    // The unsigned subtraction tests both ends of the range 0x20 to 0x7E at once: a control byte
    // such as 0x0A wraps round to a huge number and fails the comparison.
    for (size_t i = 0; i < n;) {
        // A run of plain characters goes in at once (a log line per file is mostly one).
        size_t plain = i;
        while (plain < n && static_cast<unsigned char>(text[plain]) - 0x20u < 0x5Fu) ++plain;
        if (plain > i) {
            r.append(text, i, plain - i);
            i = plain;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (keepLineBreaks && (c == '\n' || c == '\r' || c == '\t')) {
            r += char(c);
            ++i;
            continue;
        }
        if (c >= 0x80) {
            size_t len = Utf8Length(text, i);
            if (len > 0) {
                r.append(text, i, len);
                i += len;
                continue;
            }
        }
        // Escapes one byte per pass. The C1 control U+0085, bytes C2 85, gets length 0 from
        // Utf8Length twice and comes out as "\xc2\x85".
        r += "\\x";
        r += hex[c >> 4];
        r += hex[c & 15];
        ++i;
    }
    return r;
}
