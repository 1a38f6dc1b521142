#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

// printf-style formatting of the system's message templates. Each "%s", "%d" or "%u"
// takes the next argument, whatever its type; "%%" is a percent sign. Missing arguments
// leave the specifier as written, so a bad template never crashes.
namespace orvfmt {

inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(const char* s) { return s ? s : ""; }
inline std::string ToText(char c) { return std::string(1, c); }
template <typename T>
std::enable_if_t<std::is_arithmetic_v<T>, std::string> ToText(T v) {
    if constexpr (std::is_same_v<T, bool>)
        return v ? "1" : "0";
    else
        return std::to_string(v);
}

// An argument as text without copying a text argument; keep holds one made for it.
inline std::string_view View(const std::string& s, std::string&) { return s; }
inline std::string_view View(const char* s, std::string&) { return s ? std::string_view(s) : std::string_view(); }
template <typename T>
std::enable_if_t<std::is_arithmetic_v<T>, std::string_view> View(T v, std::string& keep) {
    keep = ToText(v);
    return keep;
}

std::string FormatList(std::string_view tmpl, const std::string_view* args, size_t count);

} // namespace orvfmt

template <typename... Args>
std::string OrvFormat(std::string_view tmpl, const Args&... args) {
    std::string keep[sizeof...(Args) + 1];
    size_t k = 0;
    // (The elements are made in their order.)
    const std::string_view list[] = {std::string_view(), orvfmt::View(args, keep[k++])...};
    (void)k;
    return orvfmt::FormatList(tmpl, list + 1, sizeof...(Args));
}

// The text with every byte that could drive a terminal written as "\xNN": control
// characters (line breaks too unless keepLineBreaks), DEL, the C1 controls and bytes that
// are not well-formed UTF-8. Names from archives and folders are shown through it.
std::string PrintableText(const std::string& text, bool keepLineBreaks = false);

// Every occurrence of macro (exact letter case) in text replaced by value.
std::string ReplaceMacro(const std::string& text, const std::string& macro, const std::string& value);
