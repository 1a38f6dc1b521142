#pragma once

#include "core/EOrvError.h"

// The table data of a wrapped table file does not match its stored CRC-32; the message
// is "Data CRC error".
class EDataCRCError : public EOrvError {
public:
    EDataCRCError();
};
