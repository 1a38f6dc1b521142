#include "core/OrvFormat.h"


namespace orvfmt {

std::string FormatList(const std::string& tmpl, const std::string* args, size_t count) {
    std::string out;
    out.reserve(tmpl.size() + 64);
    size_t next = 0;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        char c = tmpl[i];
        if (c == '%' && i + 1 < tmpl.size()) {
            char kind = tmpl[i + 1];
            if (kind == '%') {
                out += '%';
                ++i;
                continue;
            }
            if ((kind == 's' || kind == 'd' || kind == 'u') && next < count) {
                out += args[next++];
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

} // namespace orvfmt

std::string ReplaceMacro(const std::string& text, const std::string& macro, const std::string& value) {
    if (macro.empty()) return text;
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(macro, pos)) != std::string::npos; pos = hit + macro.size())
        out.append(text, pos, hit - pos).append(value);
    out.append(text, pos, std::string::npos);
    return out;
}
