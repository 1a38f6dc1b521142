#pragma once

#include <cstdint>
#include <string>
#include <variant>

// Field kinds of a memory table. The numbers are stored in table files: never renumber.
enum class TFieldType : uint8_t {
    Boolean = 1,
    Integer = 2,  // 32-bit signed
    LargeInt = 3, // 64-bit signed
    Float = 4,    // IEEE 754 double
    DateTime = 5, // IEEE 754 double: days since 30 December 1899, fraction = time of day
    String = 6,   // text of at most Size bytes
    Memo = 7,     // text of any length
};

// One field definition. Size is the longest text in bytes for String and 0 otherwise.
struct TFieldDef {
    std::string Name;
    TFieldType Type = TFieldType::Integer;
    uint32_t Size = 0;
};

// A field value: std::monostate is an empty (null) field; otherwise the alternative that
// matches the field's type (bool; int32_t; int64_t; double for Float and DateTime;
// std::string for String and Memo).
using TFieldValue = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string>;

// Sort order on one field; text compares byte-wise unless CaseInsensitive (ASCII).
struct TSortKey {
    std::string Field;
    bool Descending = false;
    bool CaseInsensitive = false;
};

// Longest field name and the most fields a table may have; a stored table beyond these
// limits is refused.
inline constexpr size_t MaxFieldNameLength = 255;
inline constexpr size_t MaxFieldCount = 1024;
