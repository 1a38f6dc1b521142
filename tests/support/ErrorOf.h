#pragma once

#include <exception>
#include <string>
#include <utility>

// The message of the exception a call raises; "" when it raises none.
template <typename F>
std::string ErrorOf(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}
