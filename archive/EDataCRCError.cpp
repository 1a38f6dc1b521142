#include "archive/EDataCRCError.h"

#include "control/Messages.h"

EDataCRCError::EDataCRCError() : EOrvError(msg::DataCrcError) {}
