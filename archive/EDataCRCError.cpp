/*
 * Ties the exception type to its single fixed message text.
 */
#include "archive/EDataCRCError.h"

#include "core/Messages.h"

EDataCRCError::EDataCRCError() : EOrvError(msg::DataCrcError) {}
