#pragma once

#include "core/EOrvError.h"

#include <string>

// A failure of packed data itself, raised by the unpacking. Its message is the bare
// "Backup file is corrupted" or "Invalid password", since the unpacking knows neither the
// archive nor the record; Reason() says what was wrong with the data. Callers that know
// both name them (UnpackArchivedFile).
class EPackedDataError : public EOrvError {
public:
    EPackedDataError(bool wrongPassword, std::string reason);
    bool WrongPassword() const { return FWrongPassword; }
    const std::string& Reason() const { return FReason; }

private:
    bool FWrongPassword;
    std::string FReason;
};
