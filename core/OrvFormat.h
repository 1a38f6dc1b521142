#pragma once

#include <cstdint>
#include <string>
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

std::string FormatList(const std::string& tmpl, const std::string* args, size_t count);

} // namespace orvfmt

template <typename... Args>
std::string OrvFormat(const std::string& tmpl, const Args&... args) {
    const std::string list[] = {std::string(), orvfmt::ToText(args)...};
    return orvfmt::FormatList(tmpl, list + 1, sizeof...(Args));
}

// The text with every byte that could drive a terminal written as "\xNN": control
// characters (line breaks too unless keepLineBreaks), DEL, the C1 controls and bytes that
// are not well-formed UTF-8. Names from archives and folders are shown through it.
std::string PrintableText(const std::string& text, bool keepLineBreaks = false);

// Every occurrence of macro (exact letter case) in text replaced by value.
std::string ReplaceMacro(const std::string& text, const std::string& macro, const std::string& value);
